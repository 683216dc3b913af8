// The cryptography of the client engine over the TLS library's primitives:
// hashes and the transcript, HKDF and the TLS 1.3 key schedule (RFC 8446
// section 7), key exchange for the supported groups, and the signature
// checks of CertificateVerify and ServerKeyExchange.
#pragma once

#include "common/result.hpp"
#include "component/utls/hello.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace krav::component::utls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class Hash { SHA256, SHA384 };

size_t HashSize(Hash h);
Bytes Digest(Hash h, ByteView data);
Bytes Hmac(Hash h, ByteView key, ByteView data);

// Constant-time equality of two byte strings (sizes are public).
bool ConstantTimeEqual(ByteView a, ByteView b);

// The handshake transcript. Bytes are kept until the hash is known (the
// ServerHello chooses it); HelloRetryRequest replaces the first ClientHello
// by its message_hash.
class Transcript {
 public:
  void SetHash(Hash h) { hash_ = h; }
  Hash HashAlg() const { return hash_; }
  void Write(ByteView msg);
  // The hash over everything written so far.
  Bytes Sum() const;
  // RFC 8446 4.4.1: ClientHello1 becomes message_hash(Hash(ClientHello1)).
  void ReplaceWithMessageHash();
  void Reset() { data_.clear(); }
  // The messages themselves (TLS 1.2 CertificateVerify signs them).
  const Bytes& Data() const { return data_; }

 private:
  Hash hash_ = Hash::SHA256;
  Bytes data_;
};

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t length);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t length);
Bytes DeriveSecret(Hash h, ByteView secret, std::string_view label, ByteView transcriptHash);

struct TrafficKeys {
  Bytes Key;
  Bytes IV;
};
TrafficKeys DeriveTrafficKeys(Hash h, ByteView trafficSecret, size_t keyLength);
// The secret after a KeyUpdate.
Bytes NextTrafficSecret(Hash h, ByteView trafficSecret);
// verify_data of a Finished message.
Bytes FinishedVerifyData(Hash h, ByteView baseKey, ByteView transcriptHash);

// The TLS 1.3 secrets of one full (non-PSK) handshake.
class KeySchedule13 {
 public:
  explicit KeySchedule13(Hash h);
  Hash HashAlg() const { return hash_; }

  // After the ServerHello: the (EC)DHE secret and the hash of
  // ClientHello..ServerHello.
  void SetSharedSecret(ByteView ecdhe, ByteView helloHash);
  // After the server's Finished: the hash of ClientHello..server Finished.
  void SetServerFinished(ByteView transcriptHash);
  // After the client's Finished.
  void SetClientFinished(ByteView transcriptHash);

  const Bytes& ClientHandshakeTrafficSecret() const { return clientHS_; }
  const Bytes& ServerHandshakeTrafficSecret() const { return serverHS_; }
  const Bytes& ClientApplicationTrafficSecret() const { return clientAP_; }
  const Bytes& ServerApplicationTrafficSecret() const { return serverAP_; }
  const Bytes& ExporterMasterSecret() const { return exporter_; }
  const Bytes& ResumptionMasterSecret() const { return resumption_; }
  const Bytes& HandshakeSecret() const { return handshake_; }
  const Bytes& MasterSecret() const { return master_; }

  // RFC 8446 7.5.
  Bytes Export(std::string_view label, ByteView context, size_t length) const;

 private:
  Hash hash_;
  Bytes early_, handshake_, master_;
  Bytes clientHS_, serverHS_, clientAP_, serverAP_, exporter_, resumption_;
};

// TLS 1.3 exporter from an exporter master secret.
Bytes ExportKeyingMaterial13(Hash h, ByteView exporterSecret, std::string_view label, ByteView context,
                             size_t length);

// Named groups: the kGroup* constants of hello.hpp.

// A client's private key for one group, able to answer the server's share.
class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  virtual uint16_t Group() const = 0;
  // The key_exchange bytes sent to the server.
  virtual const Bytes& Public() const = 0;
  // The shared secret; the server's share is checked first.
  virtual Result<Bytes> Agree(ByteView serverShare) const = 0;
};
using KeyExchangePtr = std::unique_ptr<KeyExchange>;

bool SupportedGroup(uint16_t group);
// A fresh key for group.
Result<KeyExchangePtr> GenerateKeyExchange(uint16_t group);
// From a private key and its public share as the ClientHello builder made
// them: X25519 (32-byte scalar), the NIST curves (the big-endian scalar)
// and X25519MLKEM768 (decapsulation key || X25519 scalar).
Result<KeyExchangePtr> KeyExchangeFromPrivate(uint16_t group, ByteView publicShare, ByteView privateKey);

// A fresh key share in the form the hello keeps it (see KeySharePrivate).
Result<KeySharePrivate> NewKeySharePrivate(uint16_t group);

// Signature schemes.
inline constexpr uint16_t kRSAPKCS1SHA256 = 0x0401;
inline constexpr uint16_t kRSAPKCS1SHA384 = 0x0501;
inline constexpr uint16_t kRSAPKCS1SHA512 = 0x0601;
inline constexpr uint16_t kECDSAP256SHA256 = 0x0403;
inline constexpr uint16_t kECDSAP384SHA384 = 0x0503;
inline constexpr uint16_t kECDSAP521SHA512 = 0x0603;
inline constexpr uint16_t kRSAPSSRSAESHA256 = 0x0804;
inline constexpr uint16_t kRSAPSSRSAESHA384 = 0x0805;
inline constexpr uint16_t kRSAPSSRSAESHA512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kRSAPSSPSSSHA256 = 0x0809;
inline constexpr uint16_t kRSAPSSPSSSHA384 = 0x080a;
inline constexpr uint16_t kRSAPSSPSSSHA512 = 0x080b;
inline constexpr uint16_t kRSAPKCS1SHA1 = 0x0201;
inline constexpr uint16_t kECDSASHA1 = 0x0203;

// Checks sig over data with the peer's public key under scheme; tls13
// refuses the PKCS #1 v1.5 and SHA-1 schemes. Errors read "tls: ...".
Status VerifySignature(evp_pkey_st* key, uint16_t scheme, ByteView data, ByteView sig, bool tls13);
// Signs data with a private key (client certificates).
Result<Bytes> Sign(evp_pkey_st* key, uint16_t scheme, ByteView data);
// Whether key can make signatures of scheme.
bool KeyMatchesScheme(evp_pkey_st* key, uint16_t scheme, bool tls13);

// Fills out with random bytes from the TLS library.
void RandomBytes(std::span<uint8_t> out);

}  // namespace krav::component::utls
