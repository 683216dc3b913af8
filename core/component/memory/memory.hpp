// The memory figures of a process, as the statistics report them.
#pragma once

#include "common/result.hpp"

#include <cstdint>

namespace krav::component::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident bytes
  uint64_t VMS = 0;  // virtual bytes
};

// The figures of the process with that id; an error when there is no such
// process or its figures cannot be read.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace krav::component::memory
