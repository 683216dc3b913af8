// POLYVAL (RFC 8452) and the choice between the instruction and portable
// paths, which every AEAD here makes through UseInstructions.
#include "transport/shadowsocks/aead/aead.hpp"
#include "transport/shadowsocks/aead/ops.hpp"

#include <atomic>

namespace krav::transport::shadowsocks::aead {

namespace {

// Keeps a running POLYVAL hash and decides which implementation computes it. PolyvalInit must come
// first, as it resets the state and fixes the path for that hash.
std::atomic<bool> forcedPortable{false};

bool cpuHas() {
#if defined(__x86_64__) && defined(__GNUC__)
  // All three features are required together, because the instruction files are built with all
  // three enabled. The answer is computed once.
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("sse4.1");
  return has;
#else
  return false;
#endif
}

}  // namespace

void ForcePortable(bool on) { forcedPortable = on; }
bool UseInstructions() { return cpuHas() && !forcedPortable; }

void PolyvalInit(Polyval& p, const uint8_t key[16], bool ni) {
  p.h = loadU128(key);
  p.s = U128{};
  p.ni = ni;
#if defined(__x86_64__)
  // Needs p.h already loaded, since the power table is built from it.
  if (ni) PolyvalPowersNi(p);
#else
  p.ni = false;
#endif
}

void PolyvalBlocks(Polyval& p, const uint8_t* in, size_t blocks) {
#if defined(__x86_64__)
  if (p.ni) return PolyvalBlocksNi(p, in, blocks);
#endif
  for (size_t i = 0; i < blocks; ++i) {
    U128 x = loadU128(in + 16 * i);
    p.s = dotSoft(U128{p.s.lo ^ x.lo, p.s.hi ^ x.hi}, p.h);
  }
}

// Pads on every call, so data split over several calls must break at multiples of 16. For n = 20,
// one block is hashed directly and 4 bytes go through last; n = 0 leaves the state unchanged.
void PolyvalBytes(Polyval& p, const uint8_t* in, size_t n) {
  PolyvalBlocks(p, in, n / 16);
  if (n % 16) {
    uint8_t last[16] = {};
    std::memcpy(last, in + n / 16 * 16, n % 16);
    PolyvalBlocks(p, last, 1);
  }
}

}  // namespace krav::transport::shadowsocks::aead
