// The building blocks of the VLESS encryption record layer: AEADs and
// AES-256-CTR keystreams keyed by BLAKE3 key derivation, the counter nonce
// with its all-ones mark, and the TLS-application-data-like record header.
// No I/O here (the fuzz build takes this file).
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace krav::transport::vless::encryption {

inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kMaxWritePlain = 8192;
inline constexpr size_t kMinRecordBody = 17;
inline constexpr size_t kMaxRecordBody = 17000;
inline constexpr size_t kTagSize = 16;

using Nonce = std::array<uint8_t, 12>;
inline constexpr Nonce kAllOnesNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// 32 bytes of BLAKE3 key derivation: context (any bytes), then material.
std::array<uint8_t, 32> DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material);

// One direction's cipher: AES-256-GCM or ChaCha20-Poly1305 and its counter.
class AEAD {
 public:
  static std::unique_ptr<AEAD> New(std::span<const uint8_t> context, std::span<const uint8_t> material, bool useAES);
  ~AEAD();

  // Without a nonce the counter goes up by one first (all-ones wraps to
  // zero) and is used. out has room for plain + 16 (Seal) or sealed - 16
  // (Open); in place is fine.
  void Seal(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> plain, std::span<const uint8_t> aad);
  // "message authentication failed" when the tag does not match.
  Status Open(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> sealed, std::span<const uint8_t> aad);
  bool NonceIsAllOnes() const { return Counter == kAllOnesNonce; }

  Nonce Counter{};  // the last nonce used (tests set it to reach the wrap)

 private:
  AEAD() = default;
  void next();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-256-CTR keyed by DeriveKey("VLESS", material), counter block iv.
class CTR {
 public:
  CTR(std::span<const uint8_t> material, std::span<const uint8_t, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  void XOR(std::span<uint8_t> data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "invalid header"
const Error& ErrInvalidHeader();

struct DecodedHeader {
  size_t length = 0;  // bytes 3-4 when the record type matches, else 0
  Error err;          // "invalid header: [b0 b1 b2 b3 b4]" unless 17..17000
};
DecodedHeader DecodeHeader(std::span<const uint8_t, kRecordHeader> h);

}  // namespace krav::transport::vless::encryption
