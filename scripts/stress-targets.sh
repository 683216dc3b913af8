#!/usr/bin/env bash
# The test executables that hold a Stress suite (a suite whose name contains
# "Stress", parameterised suites too), one per line, named as the build
# names them:
# core/<area>/tests/x_test.cpp -> krav_<area>_tests (x_netns_test.cpp ->
# krav_<area>_netns_tests, x_interop_test.cpp -> krav_<area>_interop_tests),
# helper/tests -> krav_helper_*, app/<area>/tests -> tarvix_<area>_tests.
# The ThreadSanitizer stage of scripts/test.sh builds and runs exactly these.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
grep -rlE '^TEST(_F|_P)?\([A-Za-z0-9_]*Stress' --include='*_test.cpp' core helper app |
  while read -r f; do
    kind=""
    case "$f" in
      *_netns_test.cpp) kind="_netns" ;;
      *_interop_test.cpp) kind="_interop" ;;
    esac
    case "$f" in
      core/*) area=${f#core/}; area=${area%%/*}; echo "krav_${area}${kind}_tests" ;;
      helper/*) echo "krav_helper${kind}_tests" ;;
      app/*) area=${f#app/}; area=${area%%/*}; echo "tarvix_${area}_tests" ;;
    esac
  done | sort -u
