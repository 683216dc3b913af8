// BLAKE3: the plain hash, the keyed hash and the key-derivation mode, with
// output of any length. The portable form (no SIMD): callers hash keys,
// salts and short texts, never bulk data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace krav::component::blake3 {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kOutSize = 32;  // the standard digest length
inline constexpr size_t kBlockSize = 64;
inline constexpr size_t kChunkSize = 1024;

using Digest = std::array<uint8_t, kOutSize>;

// Incremental hashing. Finalize does not change the state, so more input
// may follow and Finalize may be called again.
class Hasher {
 public:
  Hasher();                                              // plain hash
  explicit Hasher(std::span<const uint8_t, kKeySize> key);  // keyed hash
  // Key derivation: the context string (any bytes) is hashed first; the key
  // material then goes in through Update.
  static Hasher DeriveKey(std::span<const uint8_t> context);
  static Hasher DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> input);
  void Update(std::string_view input);
  // Writes out.size() bytes of output (extendable: any length).
  void Finalize(std::span<uint8_t> out) const;
  Digest Finalize() const;

 private:
  Hasher(const uint32_t key[8], uint32_t flags);
  void PushChainingValue(const uint32_t cv[8]);

  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[kBlockSize] = {};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    uint32_t flags = 0;
  };
  uint32_t key_[8];
  Chunk chunk_;
  // One chaining value per level of the tree of completed chunks: 54 levels
  // cover 2^64 bytes.
  uint32_t stack_[54][8];
  uint8_t stack_len_ = 0;
  uint32_t flags_ = 0;
};

Digest Hash(std::span<const uint8_t> input);
Digest KeyedHash(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t> input);
// out.size() bytes derived from the key material under the context string.
void DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace krav::component::blake3
