#!/usr/bin/env bash
# Set-up, build, then every test: the unit, interop, netns and gui labels in
# the main build, then short fuzz runs in a clang build when clang is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
started=$(date +%s)

bash scripts/setup.sh
# No include of the core points up a layer (the map is in the script).
python3 scripts/check-layers.py "$root"
TIMEFORMAT='build: %R s wall, %U s user + %S s system CPU'
time bash scripts/build.sh
built=$(date +%s)

(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)
tested=$(date +%s)

# Every Stress suite (scripts/stress-targets.sh lists the executables that
# hold one) runs under ThreadSanitizer, in build-tsan/. That tree's test
# executables hold only the test files with a Stress suite
# (KRAV_STRESS_ONLY), so the stage compiles the libraries those files use
# and a few dozen test files, not every test a second time. The build's CPU
# time is printed with the summary.
# The quick build compiles this tree at -Og (a fifth less compiler time than
# -O1 with the ThreadSanitizer's instrumentation).
mapfile -t stress < <(bash scripts/stress-targets.sh)
mapfile -t quick < <(bash scripts/quick-flags.sh)
tsan_quick=()
for flag in "${quick[@]}"; do tsan_quick+=("${flag//-O1/-Og}"); done
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRAV_TSAN=ON -DKRAV_STRESS_ONLY=ON \
  -DKRAV_BENCH=OFF "${tsan_quick[@]}" >/dev/null
TIMEFORMAT='tsan build: %R s wall, %U s user + %S s system CPU'
time cmake --build build-tsan -j"$jobs" --target "${stress[@]}"
TIMEFORMAT='tsan stress: %R s wall, %U s user + %S s system CPU'
time for name in "${stress[@]}"; do
  bin=$(find build-tsan -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "test.sh: $name was not built in build-tsan" >&2; exit 1; }
  echo "test.sh: $name under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" QT_QPA_PLATFORM=offscreen \
    "$bin" --gtest_filter='*Stress*' --gtest_brief=1
done
tsan=$(date +%s)

if command -v clang++ >/dev/null 2>&1; then
  # The quick build fuzzes at -O1 (line tables kept for the reports),
  # compiles the support libraries in batches, links with lld and runs each
  # target 5 s instead of 20.
  fuzz_quick=()
  if [ ${#quick[@]} -gt 0 ]; then
    fuzz_quick=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
      -DKRAV_FUZZ_SECONDS=5 -DKRAV_UNITY=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
  fi
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKRAV_FUZZ=ON -DKRAV_TESTS=OFF -DKRAV_BENCH=OFF "${fuzz_quick[@]}" >/dev/null
  TIMEFORMAT='fuzz build: %R s wall, %U s user + %S s system CPU'
  time cmake --build build-fuzz -j"$jobs"
  (cd build-fuzz && ctest --output-on-failure -L fuzz -j"$jobs")
fi

echo "test.sh: build $((built - started)) s, tests $((tested - built)) s, tsan $((tsan - tested)) s, fuzz $(( $(date +%s) - tsan )) s, all $(( $(date +%s) - started )) s"
