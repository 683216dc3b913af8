// The rarer AEADs of the classic Shadowsocks methods, our own code: AES-GCM-SIV
// (RFC 8452, AES from OpenSSL), AEGIS-128L and AEGIS-256, Deoxys-II-256-128,
// AEZ v5, and GCM over LEA. Each runs on the AES round and carry-less
// multiply instructions where the CPU has them, else on portable code that
// gives the same bytes.
#pragma once

#include "transport/shadowsocks/crypto.hpp"

#include <memory>
#include <span>

namespace krav::transport::shadowsocks::aead {

// The portable code even where the instructions exist (tests compare the
// two). Read when an AEAD is made.
void ForcePortable(bool on);
// The instructions are there and not forced off.
bool UseInstructions();

// An AEAD that also takes associated data (the Shadowsocks format gives
// none). in and out may start at the same byte. A failed open leaves no
// plaintext in out.
class SealerAD : public AEAD {
 public:
  virtual size_t TagSize() const { return kOverhead; }
  virtual void SealAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
                      uint8_t* out) = 0;
  virtual bool OpenAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
                      uint8_t* out) = 0;
  bool Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    SealAD(nonce, {}, in, out);
    return true;
  }
  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    return OpenAD(nonce, {}, in, out);
  }
};

// Keys: 16 or 32 bytes; 12-byte nonce.
std::unique_ptr<SealerAD> NewAesGcmSiv(std::span<const uint8_t> key);
// 16-byte key and nonce; 32-byte key and nonce. tagLen 16, or 32 (the
// draft's long tag, which only the tests use).
std::unique_ptr<SealerAD> NewAegis128L(std::span<const uint8_t> key, size_t tagLen = 16);
std::unique_ptr<SealerAD> NewAegis256(std::span<const uint8_t> key, size_t tagLen = 16);
// 32-byte key, 15-byte nonce.
std::unique_ptr<SealerAD> NewDeoxysII(std::span<const uint8_t> key);
// A 48-byte key used as it is; a nonce of nonceLen bytes; associated data,
// when not empty, is the one string of the tweak vector.
std::unique_ptr<SealerAD> NewAez(std::span<const uint8_t> key, size_t nonceLen = 12);

// A 128-bit block cipher, encryption only.
class Block128 {
 public:
  virtual ~Block128() = default;
  virtual void Encrypt(const uint8_t in[16], uint8_t out[16]) const = 0;
  // blocks whole blocks (in and out may be the same bytes).
  virtual void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const {
    for (size_t i = 0; i < blocks; ++i) Encrypt(in + 16 * i, out + 16 * i);
  }
};
// LEA with a 16-, 24- or 32-byte key; null for another length. Four blocks
// at a time in SSE2 lanes where the instructions are used.
std::unique_ptr<Block128> NewLea(std::span<const uint8_t> key);
// GCM with a 12-byte nonce and a 16-byte tag over any 128-bit block cipher.
std::unique_ptr<SealerAD> NewGcm(std::unique_ptr<Block128> block);

}  // namespace krav::transport::shadowsocks::aead
