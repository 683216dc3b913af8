// The table of the targets an executable holds (written by CMakeLists.txt
// for each executable) and the entry that runs one of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krav::fuzzsupport {

struct Target {
  const char* name;  // the program name it runs under, "NAME_fuzz"
  int (*testOneInput)(const uint8_t* data, size_t size);
};

extern const Target kTargets[];
extern const size_t kTargetCount;

}  // namespace krav::fuzzsupport
