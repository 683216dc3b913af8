#include "common/features/features.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace krav::features {

namespace {

constexpr bool Bit(uint64_t v, int bit) { return ((v >> bit) & 1u) != 0; }

Values& Slot() {
  static Values& v = *new Values();
  return v;
}
std::once_flag g_once;

#if defined(__x86_64__)
CpuFlags ReadCpu() {
  CpuFlags f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) f.leaf1Ecx = c;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.leaf7Ebx = b;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) f.ext1Ecx = c;
  // The register state the OS saves, readable only when it says so.
  if (Bit(f.leaf1Ecx, 27)) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.xcr0 = (uint64_t(hi) << 32) | lo;
  }
  return f;
}
#endif

void Fill() {
  Values& v = Slot();
#if defined(__x86_64__)
  v.X86_64Level = X86_64LevelOf(ReadCpu());
#endif
  utsname u{};
  if (uname(&u) == 0)
    ParseKernelRelease(u.release, v.OSMajorVersion, v.OSMinorVersion, v.OSBuildNumber);
}

}  // namespace

std::string X86_64LevelOf(const CpuFlags& f) {
  const uint32_t c = f.leaf1Ecx;
  // cx16, sse3, ssse3, sse4.1, sse4.2, popcnt and lahf/sahf.
  const bool v2 = Bit(c, 13) && Bit(c, 0) && Bit(c, 9) && Bit(c, 19) && Bit(c, 20) && Bit(c, 23) &&
                  Bit(f.ext1Ecx, 0);
  // avx, avx2, bmi1, bmi2, f16c, fma, lzcnt, movbe, xsave, with the SSE and
  // AVX state enabled by the OS.
  const bool v3 = v2 && Bit(c, 28) && Bit(f.leaf7Ebx, 5) && Bit(f.leaf7Ebx, 3) && Bit(f.leaf7Ebx, 8) &&
                  Bit(c, 29) && Bit(c, 12) && Bit(f.ext1Ecx, 5) && Bit(c, 22) && Bit(c, 26) && Bit(c, 27) &&
                  Bit(f.xcr0, 1) && Bit(f.xcr0, 2);
  // avx512 f, bw, cd, dq, vl, with the opmask and ZMM state enabled.
  const bool v4 = v3 && Bit(f.leaf7Ebx, 16) && Bit(f.leaf7Ebx, 30) && Bit(f.leaf7Ebx, 28) &&
                  Bit(f.leaf7Ebx, 17) && Bit(f.leaf7Ebx, 31) && Bit(f.xcr0, 5) && Bit(f.xcr0, 6) &&
                  Bit(f.xcr0, 7);
  if (v4) return "v4";
  if (v3) return "v3";
  if (v2) return "v2";
  return "v1";
}

void ParseKernelRelease(const std::string& release, uint32_t& major, uint32_t& minor, uint32_t& patch) {
  uint32_t* parts[] = {&major, &minor, &patch};
  for (auto* p : parts) *p = 0;
  size_t i = 0;
  for (auto* p : parts) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    uint64_t n = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      n = n * 10 + uint64_t(release[i] - '0');
      if (n > UINT32_MAX) n = UINT32_MAX;
      ++i;
    }
    *p = uint32_t(n);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
}

void Init() { std::call_once(g_once, Fill); }

const Values& Get() {
  Init();
  return Slot();
}

}  // namespace krav::features
