#!/usr/bin/env bash
# Prints the CMake options of a quick build (see build.sh), one a line, or
# nothing. On by default in CI, where a clean build has to fit a 2-core
# budget.
quick=${KRAV_QUICK_BUILD:-}
if [ -z "$quick" ] && [ "${CI:-}" = true ]; then quick=1; fi
if [ "$quick" = 1 ]; then
  printf '%s\n' -DKRAV_UNITY=ON -DKRAV_QML_CACHEGEN=OFF "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"
fi
