#!/usr/bin/env bash
# Prints the CMake options of a quick build (see build.sh), one a line, or
# nothing. On by default in CI, where a clean build has to fit a 2-core
# budget.
# -O1 and batches of 16 sources: two batches of 8 of the adapter's tests
# took 142 s of CPU, the same 16 sources in one batch 118 s; the largest
# targets take 32, and a test program's sources go in batches of up to 40
# (every test program but the transport's in one: 629 against 545 s of CPU
# for the ten programs that had more than one; the transport's 69 in one
# batch took 4.5 GB of compiler memory, in two 2.9 GB). Beside that,
# g++ collects its garbage less often (a tenth less compiler time for
# some 300 MB more per compiler; CI machines have 24 GiB), and lld links (a quarter of ld.bfd's time on our test programs).
# Everything compiles at -Og: on the transport library's largest batch a
# quarter less compiler time than -O1 (33 s against 45).
quick=${KRAV_QUICK_BUILD:-}
if [ -z "$quick" ] && [ "${CI:-}" = true ]; then quick=1; fi
if [ "$quick" = 1 ]; then
  gc='--param=ggc-min-expand=400 --param=ggc-min-heapsize=2097152'
  printf '%s\n' -DKRAV_UNITY=ON -DKRAV_UNITY_BATCH=16 -DKRAV_UNITY_LARGE_BATCH=32 -DKRAV_UNITY_TEST_BATCH=40 -DKRAV_QML_CACHEGEN=OFF -DKRAV_APP_OG=ON "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -DNDEBUG $gc" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -DNDEBUG $gc" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld
fi
