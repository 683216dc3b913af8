// ShadowsocksR's shared tools: the digests the plug-ins tag with, the
// xorshift128+ generator both ends run from the same seeds to agree on
// padding without sending it, and the one place every plug-in draws its
// randomness and time from (tests put a scripted source there).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::ssr::tools {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);

inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A key followed by a little-endian 32-bit counter (the per-packet HMAC
// keys of auth_aes128 and auth_chain).
inline Bytes WithCounter(std::span<const uint8_t> key, uint32_t id) {
  Bytes k(key.begin(), key.end());
  for (int i = 0; i < 4; ++i) k.push_back(uint8_t(id >> (8 * i)));
  return k;
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Not locked: each user owns its generator.
class XorShift128Plus {
 public:
  // The first 16 bytes, little-endian, as s0 and s1.
  void InitFromBin(std::span<const uint8_t> bin);
  // Bytes 0 and 1 replaced by the length (little-endian, mod 65536), then
  // seeded and advanced four steps. Writes into bin itself.
  void InitFromBinAndLength(std::span<uint8_t> bin, size_t length);
  uint64_t Next();

 private:
  uint64_t s0_ = 0, s1_ = 0;
};

// Randomness and time for the plug-ins: Fill for secrets and padding
// bytes (the system's cryptographic source), Uint64 for choices
// (lengths, hosts), Now for the Unix seconds stamped into headers.
class Random {
 public:
  virtual ~Random() = default;
  virtual void Fill(std::span<uint8_t> out) = 0;
  virtual uint64_t Uint64() = 0;
  virtual int64_t Now() = 0;
  // Uniform in [0, n); 0 for n of 0.
  uint64_t Intn(uint64_t n) { return n == 0 ? 0 : Uint64() % n; }
  // Uniform in [0, 1) from 53 bits.
  double Float64() { return double(Uint64() >> 11) / double(uint64_t(1) << 53); }
};
using RandomPtr = std::shared_ptr<Random>;

// The system's sources and the corrected clock.
RandomPtr SystemRandom();

}  // namespace krav::transport::ssr::tools
