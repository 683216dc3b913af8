/*
 * Provides two separate hashes: a seeded 64-bit one for use inside the process and an MD5 digest
 * with its text and binary forms. For the first, MapHash adds the process-wide seed and hands over
 * to MapHashWithSeed, and GlobalID splits that result into bytes. The seed is drawn on first use
 * and then shared by later calls, so equal texts agree within a run. For the second, MakeHash
 * fills a HashType, whose String and UnmarshalText are inverses of each other.
 */
#include "common/utils/hash.hpp"
#include "common/hex.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <bit>
#include <cstring>
#include <stdexcept>

namespace krav::utils {

namespace {

// A wyhash-style hash: 64x64->128 multiplications folded by xor. Fast on
// short keys (queue and member keys are a few dozen bytes) and keyed by the
// seed, so bucket choices cannot be predicted from outside.
constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

// Replaces a with the low half and b with the high half of their 128-bit product.
inline void Mum(uint64_t& a, uint64_t& b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
}
inline uint64_t Mix(uint64_t a, uint64_t b) {
  Mum(a, b);
  return a ^ b;
}
inline uint64_t Read8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Big-endian machines swap the bytes so that the same text and seed hash alike on both byte
  // orders.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint64_t Read4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
// Needs k from 1 to 3, since p[k - 1] would read before the buffer for 0. Short inputs repeat
// bytes: k = 1 reads p[0] three times, k = 2 reads p[0], p[1], p[1].
inline uint64_t Read3(const uint8_t* p, size_t k) {
  return (uint64_t{p[0]} << 16) | (uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

uint64_t Hash(const uint8_t* p, size_t len, uint64_t seed) {
  seed ^= Mix(seed ^ kSecret[0], kSecret[1]);
  uint64_t a, b;
  if (len <= 16) {
    if (len >= 4) {
      // The shift is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16, so four overlapping reads
      // cover the input without leaving it. With 10 bytes they start at 0, 4, 6 and 2.
      const size_t shift = (len >> 3) << 2;
      a = (Read4(p) << 32) | Read4(p + shift);
      b = (Read4(p + len - 4) << 32) | Read4(p + len - 4 - shift);
    } else if (len > 0) {
      a = Read3(p, len);
      b = 0;
    } else {
      // Empty text may come with a null pointer, so p is not read here.
      a = b = 0;
    }
  } else {
    size_t i = len;
    if (i > 48) {
      // Three chains start from the same seed and each take 16 of the 48 bytes in a round, so no
      // multiplication waits for another of its round.
      uint64_t see1 = seed, see2 = seed;
      do {
        seed = Mix(Read8(p) ^ kSecret[1], Read8(p + 8) ^ seed);
        see1 = Mix(Read8(p + 16) ^ kSecret[2], Read8(p + 24) ^ see1);
        see2 = Mix(Read8(p + 32) ^ kSecret[3], Read8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = Mix(Read8(p) ^ kSecret[1], Read8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // The last 16 bytes of the input; they may overlap bytes already mixed.
    a = Read8(p + i - 16);
    // Reading back from the end stays in bounds because len is above 16 here. For 100 bytes the
    // loops leave i = 4, and the two reads cover bytes 84 to 99.
    b = Read8(p + i - 8);
  }
  a ^= kSecret[1];
  b ^= seed;
  Mum(a, b);
  // The length separates inputs that load the same words: "a" and "aa" both give 0x616161 from
  // Read3.
  return Mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

uint64_t DrawSeed() {
  if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
  uint64_t seed = 0;
  while (seed == 0) randombytes_buf(&seed, sizeof seed);
  return seed;
}

uint64_t Seed() {
  // Initialisation of a local static is thread-safe, and if DrawSeed throws, the next call tries
  // again.
  static const uint64_t seed = DrawSeed();
  return seed;
}

Error InvalidByte(char c) {
  // Without the unsigned cast a negative char would be sign-extended; byte 0xE9 has to print as
  // U+00E9.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return errorf("encoding/hex: invalid byte: U+{:04X} '{}'", unsigned{u}, c);
  return errorf("encoding/hex: invalid byte: U+{:04X}", unsigned{u});
}

}  // namespace

uint64_t MapHashWithSeed(std::string_view text, uint64_t seed) {
  return Hash(reinterpret_cast<const uint8_t*>(text.data()), text.size(), seed);
}

uint64_t MapHash(std::string_view text) { return MapHashWithSeed(text, Seed()); }

std::array<uint8_t, 8> GlobalID(std::string_view text) {
  uint64_t h = MapHash(text);
  std::array<uint8_t, 8> out;
  for (auto& b : out) {
    b = static_cast<uint8_t>(h);
    h >>= 8;
  }
  return out;
}

std::string HashType::String() const {
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHexDigits[md5_[i] >> 4];
    out[2 * i + 1] = kHexDigits[md5_[i] & 0xF];
  }
  return out;
}

bool HashType::IsValid() const noexcept {
  for (auto b : md5_)
    if (b != 0) return true;
  return false;
}

Status HashType::UnmarshalText(std::string_view text) {
  // Halving lets 33 characters through as well as 32; the odd one is dealt with after the loop.
  if (text.size() / 2 != 16) return errorf("invalid hash length");
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    if (hi < 0) return InvalidByte(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (lo < 0) return InvalidByte(text[2 * i + 1]);
    md5_[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() == 33) {
    // A bad 33rd character is reported in preference to the odd length.
    if (HexDigitValue(text[32]) < 0) return InvalidByte(text[32]);
    return errorf("encoding/hex: odd length hex string");
  }
  return {};
}

Status HashType::UnmarshalBinary(std::span<const uint8_t> bytes) {
  // Checked before the copy, so a refused input leaves the old value in place.
  if (bytes.size() != 16) return errorf("invalid hash length");
  std::memcpy(md5_.data(), bytes.data(), 16);
  return {};
}

// Empty data has a nonzero MD5, so its hash still counts as valid.
HashType MakeHash(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> md5{};
  unsigned int n = 0;
  // MD5 of a memory buffer cannot fail short of an allocation failure.
  if (EVP_Digest(data.data(), data.size(), md5.data(), &n, EVP_md5(), nullptr) != 1 || n != 16)
    throw std::runtime_error("md5 digest failed");
  return HashType(md5);
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace krav::utils
