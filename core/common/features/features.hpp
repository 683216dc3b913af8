// Facts about the machine that other components consult, recorded once at
// start: the architecture level texts (the updater picks its release by
// them) and the system version numbers (socket options depend on them).
#pragma once

#include <cstdint>
#include <string>

namespace krav::features {

struct Values {
  // "v1" to "v4" on x86-64; empty on other architectures.
  std::string X86_64Level;
  // Empty except on ARM and MIPS builds.
  std::string ARMLevel;
  std::string MIPSLevel;
  // The running system's version: on Windows its version record (major,
  // minor, build), on Linux the kernel's release (major, minor, patch) read
  // with uname(), so callers that tune socket options by version have one
  // place to look.
  uint32_t OSMajorVersion = 0;
  uint32_t OSMinorVersion = 0;
  uint32_t OSBuildNumber = 0;
};

// Fills the values (once; later calls do nothing).
void Init();
// The values; fills them on first use.
const Values& Get();

// The x86-64 level of a CPU from its feature bits (cpuid leaves 1, 7 and
// 0x80000001 and the OS-enabled register state): the highest of v1-v4 whose
// whole feature set is present.
struct CpuFlags {
  uint32_t leaf1Ecx = 0;
  uint32_t leaf7Ebx = 0;
  uint32_t ext1Ecx = 0;
  uint64_t xcr0 = 0;
};
std::string X86_64LevelOf(const CpuFlags& flags);

// "6.1.0-18-amd64" -> 6, 1, 0; missing parts are 0.
void ParseKernelRelease(const std::string& release, uint32_t& major, uint32_t& minor, uint32_t& patch);

}  // namespace krav::features
