// The primitives under the Shadowsocks ciphers: password and subkey
// derivation, sealing AEADs (16-byte tags) and XOR keystreams. AES, the
// IETF ChaCha20(-Poly1305), MD5 and HKDF come from OpenSSL, XChaCha20 and
// the 64-bit-nonce ChaCha20 from libsodium; ChaCha8 and RC4, which neither
// offers, are our own, and so are the rarer AEADs in aead/.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::shadowsocks {

using Bytes = std::vector<uint8_t>;

// "key size error: need N bytes"
Error KeySizeError(int need);

// EVP_BytesToKey with MD5, no salt, one round: MD5(p), MD5(D1 p), ...
Bytes Kdf(std::string_view password, size_t keyLen);
// HKDF-SHA1 with info "ss-subkey", as long as the key.
Bytes SubKey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
std::array<uint8_t, 16> MD5(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// Random bytes from the system source; false when it failed.
bool RandomFill(std::span<uint8_t> out);

// One keyed AEAD. in and out may start at the same byte (sealing and
// opening in place); out has room for in + Overhead() (seal) or in -
// Overhead() (open). Not safe for two tasks at once.
class AEAD {
 public:
  static constexpr size_t kOverhead = 16;
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kOverhead; }
  virtual bool Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) = 0;
  // False when the tag does not match.
  virtual bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) = 0;
};

enum class AeadKind {
  AesGcm,
  AesCcm,
  ChaCha20Poly1305,
  XChaCha20Poly1305,
  ChaCha8Poly1305,
  // Ours, in aead/: RFC 8452, the CFRG AEGIS draft, Deoxys v1.43, AEZ v5
  // (a 12-byte nonce), GCM over LEA.
  AesGcmSiv,
  Aegis128L,
  Aegis256,
  DeoxysII,
  Aez,
  LeaGcm,
};
Result<std::unique_ptr<AEAD>> NewAEAD(AeadKind kind, std::span<const uint8_t> key);

// AES on single 16-byte blocks (ECB, no padding): the 2022 edition's
// identity headers and datagram headers. Not safe for two tasks at once.
class AesBlock {
 public:
  virtual ~AesBlock() = default;
  virtual void Encrypt(const uint8_t in[16], uint8_t out[16]) = 0;
  virtual void Decrypt(const uint8_t in[16], uint8_t out[16]) = 0;
};
// A 16-, 24- or 32-byte key.
Result<std::unique_ptr<AesBlock>> NewAesBlock(std::span<const uint8_t> key);

// XOR in place with the next bytes of a keystream.
class Keystream {
 public:
  virtual ~Keystream() = default;
  virtual void XOR(uint8_t* data, size_t n) = 0;
};

enum class StreamKind { Rc4Md5, AesCtr, AesCfb, ChaCha20, ChaCha20Ietf, XChaCha20 };
// decrypt matters only for CFB.
Result<std::unique_ptr<Keystream>> NewKeystream(StreamKind kind, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv, bool decrypt);

// ChaCha with a given number of rounds: the 64-byte block for (key, counter,
// 12-byte nonce) of RFC 8439; HChaCha for the X variants.
void ChaChaBlock(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], int rounds, uint8_t out[64]);
void HChaCha(const uint8_t key[32], const uint8_t nonce[16], int rounds, uint8_t out[32]);

// RC4 (ours: no library here still offers it).
class Rc4 final : public Keystream {
 public:
  explicit Rc4(std::span<const uint8_t> key);
  void XOR(uint8_t* data, size_t n) override;

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

}  // namespace krav::transport::shadowsocks
