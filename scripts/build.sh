#!/usr/bin/env bash
# Configures (once) and builds the default tree in build/: the targets given
# as arguments, or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# KRAV_BENCH=OFF leaves out the benchmarks (CI does: they are run by hand).
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRAV_BENCH="${KRAV_BENCH:-ON}" >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi
