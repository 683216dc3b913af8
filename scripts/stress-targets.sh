#!/usr/bin/env bash
# The test executables that hold a Stress suite (a suite whose name contains
# "Stress", parameterised suites too), one per line, named as the build
# names them:
# core/<area>/tests/x_test.cpp -> krav_<area>_tests (x_netns_test.cpp ->
# krav_netns_tests, x_interop_test.cpp -> krav_interop_tests: one program of
# all areas' each, helper's too; the unit tests of the areas that call
# krav_area_tests with SHARED_UNIT, helper/tests and the caller's ->
# krav_unit_tests), app/<area>/tests -> tarvix_<area>_tests (x_interop_test.cpp
# -> tarvix_interop_tests; foundation, database and state, which share one
# program, -> tarvix_base_tests).
# The ThreadSanitizer stage of scripts/test.sh builds and runs exactly these.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
grep -rlE '^TEST(_F|_P)?\([A-Za-z0-9_]*Stress' --include='*_test.cpp' core helper app |
  while read -r f; do
    case "$f" in
      core/*_netns_test.cpp | helper/*_netns_test.cpp) echo "krav_netns_tests" ;;
      core/*_interop_test.cpp | helper/*_interop_test.cpp) echo "krav_interop_tests" ;;
      core/net/* | core/config/* | core/tunnel/* | core/rules/* | core/dns/* | core/hub/* | core/bridge/* | helper/*)
        echo "krav_unit_tests" ;;
      core/*) area=${f#core/}; area=${area%%/*}; echo "krav_${area}_tests" ;;
      app/*_interop_test.cpp) echo "tarvix_interop_tests" ;;
      app/foundation/* | app/database/* | app/state/*) echo "tarvix_base_tests" ;;
      app/*) area=${f#app/}; area=${area%%/*}; echo "tarvix_${area}_tests" ;;
    esac
  done | sort -u
