// A small TLS 1.3 server handshake over the TLS library's primitives,
// without I/O: it answers one ClientHello (no HelloRetryRequest, no PSK, no
// early data, no session tickets) with a full handshake signed by an
// Ed25519 key whatever signature_algorithms the hello lists, then reads the
// client's flight up to its Finished. The REALITY server uses it for its
// authenticated clients: their browser-shaped hellos never offer Ed25519,
// which the proof certificate needs.
//
// The key share taken is the client's X25519 one; a hello with only
// X25519MLKEM768 is answered with the hybrid (no retry is ever asked).
// Errors read "tls: ..."; AlertFor gives the alert each one sends.
#pragma once

#include "common/result.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace krav::component::utls {

// What the server needs of a ClientHello.
struct ClientHello13 {
  std::array<uint8_t, 32> Random{};
  Bytes SessionId;
  std::vector<uint16_t> CipherSuites;
  bool NullCompression = false;
  std::string ServerName;
  std::vector<uint16_t> SupportedVersions;
  struct Share {
    uint16_t Group = 0;
    Bytes Data;
  };
  std::vector<Share> KeyShares;
  std::vector<std::string> ALPN;
  bool EarlyData = false;
};
// The message with its 4-byte header. Every length is checked against what
// encloses it; a repeated extension is refused.
Result<ClientHello13> ParseClientHello13(ByteView message);

struct ServerConfig13 {
  // DER certificates, leaf first.
  std::vector<Bytes> Chain;
  // An Ed25519 private key (shared: the caller may keep it).
  std::shared_ptr<evp_pkey_st> Key;
  // In the server's order of preference; no overlap with the client's list
  // answers without ALPN.
  std::vector<std::string> NextProtos;
};

// What a finished handshake hands to the record layer.
struct Established13 {
  const CipherSuite* Suite = nullptr;
  std::unique_ptr<RecordCipher> Read, Write;
  Bytes ClientTraffic, ServerTraffic;  // application traffic secrets
  // The client's bytes after its Finished, not yet cut into records.
  Bytes RawInput;
  std::string ALPN;
  std::string ServerName;
};

class ServerHandshake13 {
 public:
  explicit ServerHandshake13(ServerConfig13 config);

  // The ClientHello message (header included): the server's whole first
  // flight (ServerHello, a change_cipher_spec when the hello carried a
  // session id, then EncryptedExtensions, Certificate, CertificateVerify
  // and Finished under the handshake key), ready to send.
  Result<Bytes> Start(ByteView clientHello);

  // The client's bytes after the hello: true once its Finished checked out
  // (Take then gives the session), false while more is needed. A record
  // over the size limits, of a type not allowed here, that does not
  // authenticate, or a wrong Finished fails; so does a client flight of more
  // than kMaxClientFlight bytes.
  Result<bool> Feed(ByteView bytes);
  Established13 Take();

  // The alert record for a failure (protected once the client holds the
  // handshake key); empty for failures that send none (the peer's alert).
  Bytes AlertRecord(const Error& e);
  static uint8_t AlertFor(const Error& e);

  const ClientHello13& Hello() const { return hello_; }

  // Enough for a client's change_cipher_spec, Certificate-less Finished and
  // some first application data in one go.
  static constexpr size_t kMaxClientFlight = 4 * (kRecordHeaderSize + kMaxCiphertext13);

 private:
  Result<bool> processRecord(const RecordHeader& h, ByteView body);

  ServerConfig13 config_;
  ClientHello13 hello_;
  const CipherSuite* suite_ = nullptr;
  std::optional<KeySchedule13> schedule_;
  Transcript transcript_;
  std::unique_ptr<RecordCipher> readHS_, writeHS_;
  Bytes serverFinishedHash_;
  Bytes in_;
  size_t seen_ = 0;
  Bytes hsBuf_;  // the client's Finished as it comes
  bool started_ = false;
  bool sawCCS_ = false;
  bool done_ = false;
  std::string alpn_;
};

}  // namespace krav::component::utls
