#!/usr/bin/env bash
# Configures (once) and builds the default tree in build/: the targets given
# as arguments, or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# KRAV_BENCH=OFF leaves out the benchmarks (CI does: they are run by hand).
# KRAV_QUICK_BUILD=1 (CI's default) builds for the tests rather than for
# use: -O1 without line tables, each library compiled in batches of sources,
# the QML compiled by the engine at load time rather than ahead.
# A clean build then takes about half the compiler time.
if [ ! -f build/build.ninja ]; then
  mapfile -t quick < <(bash scripts/quick-flags.sh)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRAV_BENCH="${KRAV_BENCH:-ON}" \
    "${quick[@]}" >/dev/null
fi
# KRAV_JOBS caps the parallel compilers (several trees building on one machine).
jobs=${KRAV_JOBS:-$(nproc)}
if [ $# -gt 0 ]; then
  cmake --build build -j"$jobs" --target "$@"
else
  cmake --build build -j"$jobs"
fi
