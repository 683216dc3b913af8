#!/usr/bin/env bash
# The two trees test.sh needs beside the main one, configured and built:
# build-tsan (the Stress suites under ThreadSanitizer) and, when clang is
# present, build-fuzz (the libFuzzer targets). test.sh runs this at the
# lowest priority while the main tests run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

# build-tsan's test executables hold only the test files with a Stress
# suite (KRAV_STRESS_ONLY), so this compiles the libraries those files use
# and a few dozen test files, not every test a second time. The quick build
# compiles this tree at -Og (a fifth less compiler time than -O1 with the
# ThreadSanitizer's instrumentation; -O0 saves nothing more, its objects are
# three times the size) and the largest libraries in batches of 64 rather
# than 32 (the transport library's 182 sources: 161 s of CPU against 198 s;
# at most 3 GB a compiler).
mapfile -t stress < <(bash scripts/stress-targets.sh)
mapfile -t quick < <(bash scripts/quick-flags.sh)
tsan_quick=()
for flag in "${quick[@]}"; do
  flag=${flag//-O1/-Og}
  tsan_quick+=("${flag/#-DKRAV_UNITY_LARGE_BATCH=*/-DKRAV_UNITY_LARGE_BATCH=64}")
done
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRAV_TSAN=ON -DKRAV_STRESS_ONLY=ON \
  -DKRAV_BENCH=OFF "${tsan_quick[@]}" >/dev/null
TIMEFORMAT='tsan build: %R s wall, %U s user + %S s system CPU'
time cmake --build build-tsan -j"$jobs" --target "${stress[@]}"

if command -v clang++ >/dev/null 2>&1; then
  # The quick build fuzzes at -O0 (line tables kept for the reports),
  # compiles the support libraries in batches, links with lld and runs each
  # target over its committed inputs and then the fixed count of fresh
  # inputs from seed 1 that fuzz/regression-runs.txt gives it (about half a
  # second each, no time limit), instead of 200,000 inputs or 20 s. On 2
  # cores -O0 took a quarter less compiler time than -O1. The earlier limit
  # of 20,000 inputs or 1 s cost each target about 2.1 s (libFuzzer stops a
  # second late) and tried fewer inputs on a slower machine: the 154 runs
  # took 291 CPU s on 3 cores, the fixed counts 80. CI's fuzz runs are a
  # regression check of the committed corpus with a short fixed-seed
  # exploration, and long fuzzing is done by hand.
  # The targets share five executables (fuzz/CMakeLists.txt), so their
  # files compile in batches too and link five times, not 154; the support
  # libraries and the targets' files compile in batches of 32 over one
  # precompiled header (on the same cores, CPU s of the whole tree: 154
  # executables with batches of 16, 1,056-1,095; five with 16, 517; five
  # with 32, 412, with 64 no less; with the precompiled header 374; without
  # the support files no target reaches, 357).
  fuzz_quick=()
  if [ ${#quick[@]} -gt 0 ]; then
    fuzz_quick=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
      -DKRAV_FUZZ_REGRESSION=ON -DKRAV_UNITY=ON -DKRAV_UNITY_BATCH=32 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
  fi
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKRAV_FUZZ=ON -DKRAV_TESTS=OFF -DKRAV_BENCH=OFF "${fuzz_quick[@]}" >/dev/null
  TIMEFORMAT='fuzz build: %R s wall, %U s user + %S s system CPU'
  time cmake --build build-fuzz -j"$jobs"
fi
