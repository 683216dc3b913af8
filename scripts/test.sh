#!/usr/bin/env bash
# Set-up, build, then every test: the unit, interop, netns and gui labels in
# the main build, the Stress suites under ThreadSanitizer, then short fuzz
# runs in a clang build when clang is present.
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

# The ThreadSanitizer and fuzz trees are compiled at the lowest priority
# while the main tests run (scripts/side-builds.sh): much of the tests' time
# is spent waiting on peers and timers, and the compilers take the idle
# CPU. Their output goes to a log, shown in full only when they fail.
side_log=$root/build/side-builds.log
nice -n 19 bash scripts/side-builds.sh >"$side_log" 2>&1 &
side=$!
# A fresh tree has no record of how long each test takes, and ctest would
# start them in the order they were declared: the GUI tests, which run one
# at a time, would come last. The committed costs (and a high one for a GUI
# test not listed yet) start the slow ones first.
costs=build/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  grep -v '^#' scripts/test-costs.txt >"$costs"
  (cd build && ctest -N -L gui) | sed -n 's/^ *Test *#[0-9]*: //p' | while read -r name; do
    grep -q "^$name " "$costs" || echo "$name 1 100" >>"$costs"
  done
fi
tests_rc=0
TIMEFORMAT='tests: %R s wall, %U s user + %S s system CPU'
time (cd build && ctest --output-on-failure -j"$jobs" --timeout 600) || tests_rc=$?
tested=$(date +%s)
side_rc=0
wait "$side" || side_rc=$?
sided=$(date +%s)
if [ "$side_rc" -ne 0 ]; then
  cat "$side_log"
  echo "test.sh: the ThreadSanitizer or fuzz build failed" >&2
  exit "$side_rc"
fi
grep -E '^(tsan|fuzz) build:' "$side_log" || true
if [ "$tests_rc" -ne 0 ]; then
  bash scripts/failed-output.sh build
  exit "$tests_rc"
fi

# Every Stress suite (scripts/stress-targets.sh lists the executables that
# hold one) runs under ThreadSanitizer, in build-tsan/, one program at a
# time, while the fuzz targets run beside them: the stress programs keep
# about one core busy, and on 2 cores the two stages side by side took
# less time than one after the other. Each stage's output goes to its log,
# shown after both end.
mapfile -t stress < <(bash scripts/stress-targets.sh)
for name in "${stress[@]}"; do
  find build-tsan -type f -name "$name" -perm -u+x | grep -q . ||
    { echo "test.sh: $name was not built in build-tsan" >&2; exit 1; }
done
tsan_log=$root/build/tsan-stress.log
(
  set -e
  TIMEFORMAT='tsan stress: %R s wall, %U s user + %S s system CPU'
  time for name in "${stress[@]}"; do
    bin=$(find build-tsan -type f -name "$name" -perm -u+x | head -n 1)
    echo "test.sh: $name under ThreadSanitizer"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" QT_QPA_PLATFORM=offscreen \
      "$bin" --gtest_filter='*Stress*' --gtest_brief=1
  done
) >"$tsan_log" 2>&1 &
tsan_pid=$!
fuzz_rc=0
fuzz_log=$root/build/fuzz-runs.log
rm -f "$fuzz_log"
if command -v clang++ >/dev/null 2>&1; then
  (cd build-fuzz && ctest --output-on-failure -L fuzz -j"$jobs") >"$fuzz_log" 2>&1 || fuzz_rc=$?
fi
tsan_rc=0
wait "$tsan_pid" || tsan_rc=$?
tsan=$(date +%s)
cat "$tsan_log"
[ -f "$fuzz_log" ] && cat "$fuzz_log"
if [ "$tsan_rc" -ne 0 ]; then
  echo "test.sh: a Stress suite failed under ThreadSanitizer" >&2
  exit "$tsan_rc"
fi
[ "$fuzz_rc" -eq 0 ] || exit "$fuzz_rc"

echo "test.sh: build $((built - started)) s, tests $((tested - built)) s, side builds after the tests $((sided - tested)) s, tsan stress and fuzz runs $((tsan - sided)) s, all $(( $(date +%s) - started )) s"
