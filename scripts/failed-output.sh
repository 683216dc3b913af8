#!/usr/bin/env bash
# The failure lines of each test the last ctest run in build/ failed, a few
# lines each: ctest prints a failed test's whole output where it ends, which
# a long run's tail no longer shows.
set -uo pipefail
dir=${1:-build}/Testing/Temporary
[ -f "$dir/LastTestsFailed.log" ] || exit 0
cut -d: -f2- "$dir/LastTestsFailed.log" | while read -r name; do
  echo "== $name"
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, ": ") + 2) == name { on = 1; next }
    on && /^<end of output>/ { exit }
    on && (/: Failure$/ || /: FAIL: / || /did not answer/ || /^ *(Expected|Which is|Value of|Actual|  Actual):/ || /^\[  FAILED/ || seen > 0) {
      if (/: Failure$/) seen = 6
      print; if (seen > 0) seen--
    }' "$dir/LastTest.log" | head -n 24
done
