// Hybrid Public Key Encryption (RFC 9180), base mode, for Encrypted Client
// Hello: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, and the AEADs AES-128-GCM,
// AES-256-GCM and ChaCha20-Poly1305 (plus export-only). Built on the TLS
// library's primitives, which in OpenSSL 3.0 have no HPKE of their own.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace krav::component::ech::hpke {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class KemId : uint16_t { DhkemX25519HkdfSha256 = 0x0020 };
enum class KdfId : uint16_t { HkdfSha256 = 0x0001 };
enum class AeadId : uint16_t { Aes128Gcm = 0x0001, Aes256Gcm = 0x0002, ChaCha20Poly1305 = 0x0003, ExportOnly = 0xffff };

struct Suite {
  KemId kem = KemId::DhkemX25519HkdfSha256;
  KdfId kdf = KdfId::HkdfSha256;
  AeadId aead = AeadId::Aes128Gcm;
};

// Whether the identifiers (as found in an ECHConfig) name a suite built here.
bool SupportedKem(uint16_t kem);
bool SupportedKdf(uint16_t kdf);
bool SupportedAead(uint16_t aead);

inline constexpr size_t kX25519EncSize = 32;
inline constexpr size_t kTagSize = 16;

// HKDF-SHA256 (RFC 5869), also for the TLS key schedule.
Bytes HkdfExtract(ByteView salt, ByteView ikm);
Result<Bytes> HkdfExpand(ByteView prk, ByteView info, size_t length);

struct KeyPair {
  Bytes privateKey;  // 32 bytes, X25519
  Bytes publicKey;   // 32 bytes, X25519
};
Result<KeyPair> GenerateKeyPair();
// DeriveKeyPair of the KEM: the same ikm always gives the same pair.
Result<KeyPair> DeriveKeyPair(ByteView ikm);

// One direction of an HPKE exchange: a key, a base nonce and a sequence
// number, and the exporter secret.
class Context {
 public:
  Context() = default;
  Context(Suite suite, Bytes key, Bytes baseNonce, Bytes exporterSecret);

  // Encrypts with the next sequence number.
  Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  // Decrypts with the next sequence number; a failed open does not advance
  // it (the next message may still be the expected one).
  Result<Bytes> Open(ByteView aad, ByteView ciphertext);
  // The exporter: length bytes bound to exporterContext.
  Result<Bytes> Export(ByteView exporterContext, size_t length) const;

  uint64_t Sequence() const { return seq_; }
  const Suite& suite() const { return suite_; }

 private:
  Result<Bytes> Nonce() const;

  Suite suite_;
  Bytes key_;
  Bytes baseNonce_;
  Bytes exporterSecret_;
  uint64_t seq_ = 0;
};

// The key schedule of base mode from the KEM's shared secret.
Result<Context> KeySchedule(const Suite& suite, ByteView sharedSecret, ByteView info);

struct Sender {
  Bytes enc;  // the encapsulated key to send
  Context context;
};

// Base mode, sender and receiver.
Result<Sender> SetupBaseS(const Suite& suite, ByteView recipientPublic, ByteView info);
// The sender with its ephemeral key derived from ikmE (test vectors).
Result<Sender> SetupBaseSDeterministic(const Suite& suite, ByteView recipientPublic, ByteView info, ByteView ikmE);
Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView recipientPrivate, ByteView info);

}  // namespace krav::component::ech::hpke
