// Hashes shared across the core: a fast keyed hash for in-process buckets and
// the MD5 content hash that tells whether fetched content changed.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::utils {

// A fast keyed hash under a seed drawn once per process. Values differ
// between runs and must never be stored.
uint64_t MapHash(std::string_view text);
// MapHash of the text, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view text);
// The same hash under an explicit seed (for tests and benchmarks).
uint64_t MapHashWithSeed(std::string_view text, uint64_t seed);

// The MD5 digest of some content; all zero stands for no hash.
class HashType {
 public:
  HashType() = default;
  explicit HashType(const std::array<uint8_t, 16>& md5) : md5_(md5) {}

  bool Equal(const HashType& other) const noexcept { return md5_ == other.md5_; }
  friend bool operator==(const HashType&, const HashType&) = default;

  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  int Len() const noexcept { return 16; }
  bool IsValid() const noexcept;

  // 32 hexadecimal digits of either case; a length whose half is not 16
  // gives "invalid hash length". After a decoding error the bytes are
  // unspecified.
  Status UnmarshalText(std::string_view text);
  // Exactly 16 bytes, else "invalid hash length".
  Status UnmarshalBinary(std::span<const uint8_t> bytes);

 private:
  std::array<uint8_t, 16> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

}  // namespace krav::utils
