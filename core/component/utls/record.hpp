// The record layer of the client engine: record framing with its size
// limits, the AEAD protections of TLS 1.3 (inner content type, padding) and
// TLS 1.2 (explicit nonce for AES-GCM, xor nonce for ChaCha20-Poly1305),
// TLS 1.2 AES-CBC with HMAC (explicit IV, MAC-then-encrypt, checked in
// constant time), the cipher suites, and alerts.
#pragma once

#include "common/result.hpp"
#include "component/utls/keyschedule.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

struct evp_cipher_ctx_st;

namespace krav::component::utls {

enum class ContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
// RFC 8446 5.2 and RFC 5246 6.2.3.
inline constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;

// Cipher suites the engine can run.
inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xc030;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca8;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca9;
// CBC suites, for hellos (older browsers) that offer nothing better.
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA = 0xc009;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA = 0xc00a;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA = 0xc013;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA = 0xc014;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256 = 0xc023;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256 = 0xc027;

struct CipherSuite {
  uint16_t ID;
  bool TLS13;
  size_t KeyLen;
  // TLS 1.3 and ChaCha20: 12 (xor nonce); TLS 1.2 AES-GCM: 4 (salt); CBC: 0
  // (the IV travels in each record).
  size_t IVLen;
  bool ChaCha;
  utls::Hash Hash;
  // TLS 1.2: the server signs with ECDSA (else RSA).
  bool ECDSA;
  // CBC suites: the HMAC's size (20: SHA-1, 32: SHA-256); 0 for AEAD.
  size_t MacLen = 0;
};

// Null for a suite the engine does not run.
const CipherSuite* LookupCipherSuite(uint16_t id);

struct RecordHeader {
  ContentType Type = ContentType::Handshake;
  uint16_t Version = 0;
  uint16_t Length = 0;
};

// The header at the front of buf when all 5 bytes are there. A length over
// maxLength is an error ("tls: oversized record received"); so is an
// unknown content type.
Result<std::optional<RecordHeader>> ParseRecordHeader(ByteView buf, size_t maxLength);

// Unprotected records of type carrying payload, cut at 2^14 bytes.
Bytes PlainRecords(ContentType type, uint16_t version, ByteView payload);

struct OpenedRecord {
  ContentType Type = ContentType::ApplicationData;
  Bytes Data;
};

// One direction of protection with its sequence number.
class RecordCipher {
 public:
  // version: 0x0304 protects as TLS 1.3, 0x0303 as TLS 1.2. macKey: CBC
  // suites only (MacLen bytes).
  static Result<std::unique_ptr<RecordCipher>> New(uint16_t version, const CipherSuite& suite, ByteView key,
                                                   ByteView iv, ByteView macKey = {});
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // A whole record for payload (at most 2^14 bytes); TLS 1.3 adds padding
  // zero bytes after the inner type; CBC pads to at least padding bytes
  // (at most 255, in whole blocks).
  Result<Bytes> Seal(ContentType type, ByteView payload, size_t padding = 0);
  // The record's body after its header; fails with "tls: bad record MAC"
  // when it does not authenticate (for CBC also when the padding is bad:
  // one error, and the same work, for both).
  Result<OpenedRecord> Open(const RecordHeader& header, ByteView body);

  uint64_t Sequence() const { return seq_; }
  bool SequenceExhausted() const { return seq_ == UINT64_MAX; }

 private:
  RecordCipher() = default;
  void nonce(uint8_t out[12]) const;
  Result<Bytes> sealCBC(ContentType type, ByteView payload, size_t padding);
  Result<OpenedRecord> openCBC(const RecordHeader& header, ByteView body);

  uint16_t version_ = 0;
  const CipherSuite* suite_ = nullptr;
  evp_cipher_ctx_st* enc_ = nullptr;
  Bytes key_;
  Bytes iv_;
  Bytes macKey_;
  uint64_t seq_ = 0;
};

// Alerts (RFC 8446 6).
inline constexpr uint8_t kAlertLevelWarning = 1;
inline constexpr uint8_t kAlertLevelFatal = 2;
inline constexpr uint8_t kAlertCloseNotify = 0;
inline constexpr uint8_t kAlertUnexpectedMessage = 10;
inline constexpr uint8_t kAlertBadRecordMAC = 20;
inline constexpr uint8_t kAlertRecordOverflow = 22;
inline constexpr uint8_t kAlertHandshakeFailure = 40;
inline constexpr uint8_t kAlertBadCertificate = 42;
inline constexpr uint8_t kAlertCertificateExpired = 45;
inline constexpr uint8_t kAlertCertificateUnknown = 46;
inline constexpr uint8_t kAlertIllegalParameter = 47;
inline constexpr uint8_t kAlertUnknownCA = 48;
inline constexpr uint8_t kAlertDecodeError = 50;
inline constexpr uint8_t kAlertDecryptError = 51;
inline constexpr uint8_t kAlertProtocolVersion = 70;
inline constexpr uint8_t kAlertInternalError = 80;
inline constexpr uint8_t kAlertUserCanceled = 90;
inline constexpr uint8_t kAlertMissingExtension = 109;
inline constexpr uint8_t kAlertUnsupportedExtension = 110;
inline constexpr uint8_t kAlertNoApplicationProtocol = 120;

// "handshake failure", "bad certificate", ... ("alert(N)" when unknown).
std::string AlertText(uint8_t description);
// What the peer's alert is reported as: "remote error: tls: handshake failure",
// with ErrRemoteAlert() as its cause.
Error RemoteAlertError(uint8_t description);
// "remote error": the peer ended the session with an alert (none is sent back).
const Error& ErrRemoteAlert();

}  // namespace krav::component::utls
