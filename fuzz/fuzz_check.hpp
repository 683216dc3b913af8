// The check of a fuzz target: a failed condition names itself and aborts,
// which libFuzzer reports as a crash with the input.
//
// A target NAME_fuzz.cpp keeps its code in `namespace NAME_fuzz` with its
// entry `int TestOneInput(const uint8_t* data, size_t size)` there: the
// targets share executables (CMakeLists.txt) whose one libFuzzer entry
// runs the target named by the program's name, and their files compile in
// batches. Set-up goes into the first call (a function-local static), not
// a global, which every target of the executable would start.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
