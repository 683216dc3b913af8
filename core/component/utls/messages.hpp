// The server's handshake messages as the client engine reads them. Every
// length is checked against the message (or list) that encloses it; a
// message that does not parse fails with "tls: ..." and the handshake sends
// decode_error.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::component::utls {

// Reads inside one enclosing span of a handshake message; every read
// checks the bytes left (the client engine and the TLS 1.3 server).
class MessageCursor {
 public:
  explicit MessageCursor(std::span<const uint8_t> s) : s_(s) {}
  bool Empty() const { return s_.empty(); }
  size_t Left() const { return s_.size(); }

  bool U8(uint8_t& v) {
    if (s_.size() < 1) return false;
    v = s_[0];
    s_ = s_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (s_.size() < 2) return false;
    v = static_cast<uint16_t>(s_[0] << 8 | s_[1]);
    s_ = s_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (s_.size() < 3) return false;
    v = static_cast<uint32_t>(s_[0]) << 16 | static_cast<uint32_t>(s_[1]) << 8 | s_[2];
    s_ = s_.subspan(3);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (s_.size() < n) return false;
    out = s_.first(n);
    s_ = s_.subspan(n);
    return true;
  }
  bool Copy(size_t n, std::vector<uint8_t>& out) {
    std::span<const uint8_t> b;
    if (!Bytes(n, b)) return false;
    out.assign(b.begin(), b.end());
    return true;
  }
  // A length-prefixed block: 1, 2 or 3 length bytes.
  bool Vec(int lenBytes, MessageCursor& out) {
    size_t n = 0;
    if (lenBytes == 1) {
      uint8_t v;
      if (!U8(v)) return false;
      n = v;
    } else if (lenBytes == 2) {
      uint16_t v;
      if (!U16(v)) return false;
      n = v;
    } else {
      uint32_t v;
      if (!U24(v)) return false;
      n = v;
    }
    std::span<const uint8_t> b;
    if (!Bytes(n, b)) return false;
    out = MessageCursor(b);
    return true;
  }
  bool VecCopy(int lenBytes, std::vector<uint8_t>& out) {
    MessageCursor c({});
    if (!Vec(lenBytes, c)) return false;
    out.assign(c.s_.begin(), c.s_.end());
    return true;
  }
  std::span<const uint8_t> Rest() const { return s_; }

 private:
  std::span<const uint8_t> s_;
};

// Handshake message types.
inline constexpr uint8_t kTypeClientHello = 1;
inline constexpr uint8_t kTypeServerHello = 2;
inline constexpr uint8_t kTypeNewSessionTicket = 4;
inline constexpr uint8_t kTypeEncryptedExtensions = 8;
inline constexpr uint8_t kTypeCertificate = 11;
inline constexpr uint8_t kTypeServerKeyExchange = 12;
inline constexpr uint8_t kTypeCertificateRequest = 13;
inline constexpr uint8_t kTypeServerHelloDone = 14;
inline constexpr uint8_t kTypeCertificateVerify = 15;
inline constexpr uint8_t kTypeClientKeyExchange = 16;
inline constexpr uint8_t kTypeFinished = 20;
inline constexpr uint8_t kTypeCertificateStatus = 22;
inline constexpr uint8_t kTypeKeyUpdate = 24;
inline constexpr uint8_t kTypeCompressedCertificate = 25;

// The largest handshake message accepted (certificate chains included).
inline constexpr size_t kMaxHandshakeMessage = 1 << 17;

// The random of a HelloRetryRequest (RFC 8446 4.1.3).
extern const std::array<uint8_t, 32> kHelloRetryRequestRandom;
// The last 8 bytes of a TLS 1.3 server's random when it had to answer
// TLS 1.2 / TLS 1.1 or below (downgrade protection).
extern const std::array<uint8_t, 8> kDowngradeTLS12;
extern const std::array<uint8_t, 8> kDowngradeTLS11;

// One whole handshake message.
struct HandshakeMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Body;
  std::vector<uint8_t> Raw;  // header and body, for the transcript
};

// Cuts handshake messages out of the plaintext of handshake records; a
// message may span records and a record may hold several.
class HandshakeReader {
 public:
  void Feed(std::span<const uint8_t> data);
  // The next whole message, none while incomplete, or an error for a length
  // over kMaxHandshakeMessage.
  Result<std::optional<HandshakeMessage>> Next();
  // Bytes of an incomplete message are waiting (a key change must not cut
  // a message).
  bool Pending() const { return off_ < buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// A ServerHello or HelloRetryRequest (the same message, told apart by its
// random).
struct ServerHelloMsg {
  uint16_t Version = 0;  // legacy_version
  std::array<uint8_t, 32> Random{};
  std::vector<uint8_t> SessionId;
  uint16_t CipherSuite = 0;
  uint8_t CompressionMethod = 0;
  bool IsHelloRetryRequest = false;
  std::vector<uint16_t> ExtensionTypes;  // in order, for the "not offered" check
  // supported_versions; 0 when absent.
  uint16_t SupportedVersion = 0;
  // key_share: the server's share (ServerHello) or the selected group (HRR).
  uint16_t KeyShareGroup = 0;
  std::vector<uint8_t> KeyShareData;
  bool HasKeyShare = false;
  std::vector<uint8_t> Cookie;
  // TLS 1.2 extensions.
  bool ExtendedMasterSecret = false;
  bool SecureRenegotiation = false;
  std::vector<uint8_t> RenegotiationInfo;
  bool TicketSupported = false;
  bool OCSPStapling = false;
  std::string ALPNProtocol;
  bool HasALPN = false;
  bool HasPreSharedKey = false;
  std::vector<uint8_t> ECHConfirmation;  // HRR ech extension (8 bytes)
};
Result<ServerHelloMsg> ParseServerHello(std::span<const uint8_t> body);

struct EncryptedExtensionsMsg {
  std::vector<uint16_t> ExtensionTypes;
  std::string ALPNProtocol;
  bool HasALPN = false;
  bool EarlyData = false;
  // record_size_limit; 0 when absent.
  uint16_t RecordSizeLimit = 0;
  // The server's ECHConfigList after a rejected ECH; empty when absent.
  std::vector<uint8_t> ECHRetryConfigs;
};
Result<EncryptedExtensionsMsg> ParseEncryptedExtensions(std::span<const uint8_t> body);

struct CertificateEntry {
  std::vector<uint8_t> Data;  // DER
  std::vector<uint8_t> OCSPStaple;
  std::vector<std::vector<uint8_t>> SignedCertificateTimestamps;
};

struct CertificateMsg {
  std::vector<uint8_t> RequestContext;  // TLS 1.3 only
  std::vector<CertificateEntry> Certificates;
};
// tls13 selects the TLS 1.3 form (context and per-entry extensions).
Result<CertificateMsg> ParseCertificate(std::span<const uint8_t> body, bool tls13);

struct CertificateVerifyMsg {
  uint16_t SignatureScheme = 0;
  std::vector<uint8_t> Signature;
};
Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> body);

struct CertificateRequestMsg {
  std::vector<uint8_t> RequestContext;  // TLS 1.3
  std::vector<uint8_t> CertificateTypes;  // TLS 1.2
  std::vector<uint16_t> SignatureSchemes;
  std::vector<std::vector<uint8_t>> CertificateAuthorities;  // DER names
};
Result<CertificateRequestMsg> ParseCertificateRequest(std::span<const uint8_t> body, bool tls13);

// TLS 1.2 ECDHE ServerKeyExchange.
struct ServerKeyExchangeMsg {
  uint16_t Group = 0;
  std::vector<uint8_t> PublicKey;
  // curve_type, group and point as sent: what the signature covers (after
  // the two randoms).
  std::vector<uint8_t> Params;
  uint16_t SignatureScheme = 0;
  std::vector<uint8_t> Signature;
};
Result<ServerKeyExchangeMsg> ParseServerKeyExchange(std::span<const uint8_t> body);

Status ParseServerHelloDone(std::span<const uint8_t> body);

// TLS 1.3 NewSessionTicket (checked, then dropped: no resumption).
Status ParseNewSessionTicket13(std::span<const uint8_t> body);
// TLS 1.2 NewSessionTicket.
Status ParseNewSessionTicket12(std::span<const uint8_t> body);

// TLS 1.2 CertificateStatus (OCSP): the response.
Result<std::vector<uint8_t>> ParseCertificateStatus(std::span<const uint8_t> body);

// KeyUpdate: whether the peer asks for an update in return.
Result<bool> ParseKeyUpdate(std::span<const uint8_t> body);

// A handshake message: type, 24-bit length, body.
std::vector<uint8_t> MarshalHandshake(uint8_t type, std::span<const uint8_t> body);

}  // namespace krav::component::utls
