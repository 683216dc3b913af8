// The project's own TLS client: a ClientHello from a browser shape (or a
// plain default one), then TLS 1.3 with HelloRetryRequest, or TLS 1.2
// ECDHE with AES-GCM / ChaCha20-Poly1305 when the server answers that way,
// over any stream of the core. Certificates are checked as the standard
// client checks them (tls::Verify with the configuration's roots and clock,
// then VerifyPeerCertificate and VerifyConnection).
//
// The handshake runs on the first Read or Write, or when asked with a
// context (its deadline bounds the handshake). Before it, the handshake
// state can be prepared and edited: the extension list, the raw hello bytes
// (session id) and the key-share keys.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "component/tls/config.hpp"
#include "component/tls/x509.hpp"
#include "component/utls/hello.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::utls {

struct ServerHelloMsg;
class RecordCipher;

// A certificate of the fingerprinting configuration.
struct Certificate {
  std::vector<std::string> Certificate;  // DER chain, leaf first
  tls::PrivateKey PrivateKey;
  // Empty: every scheme the key can make.
  std::vector<uint16_t> SupportedSignatureAlgorithms;
  std::string OCSPStaple;
  std::vector<std::string> SignedCertificateTimestamps;
  tls::X509Certificate Leaf;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// The server's request for a client certificate.
struct CertificateRequestInfo {
  std::vector<std::string> AcceptableCAs;  // DER distinguished names
  std::vector<uint16_t> SignatureSchemes;
  uint16_t Version = 0;
  ContextPtr Ctx;
};

// The standard state plus what only this engine knows.
struct ConnectionState : tls::ConnectionState {
  bool NegotiatedProtocolIsMutual = false;
  // The chain that verification accepted (the presented one), when verified.
  std::vector<std::vector<tls::X509Certificate>> VerifiedChains;
  std::vector<std::string> SignedCertificateTimestamps;
  std::string OCSPResponse;
  // TLS 1.2: the first Finished of the handshake; TLS 1.3: empty.
  std::vector<uint8_t> TLSUnique;
  bool ECHAccepted = false;
  // RFC 5705 / RFC 8446 7.5; an error before the handshake completed.
  std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context,
                                             size_t length)>
      ExportKeyingMaterial;
};

struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;
  std::vector<uint8_t> PrivateKey;
  bool SendAsRetry = false;
};

// The fingerprinting configuration.
struct Config {
  // Random source; unset: the TLS library's.
  std::function<void(std::span<uint8_t>)> Rand;
  // The current time for certificate checks; unset: the local clock.
  std::function<tls::SystemTime()> Time;
  std::vector<Certificate> Certificates;
  std::function<Result<CertificatePtr>(const CertificateRequestInfo&)> GetClientCertificate;
  std::function<Status(const std::vector<std::string>& rawCerts)> VerifyPeerCertificate;
  std::function<Status(const ConnectionState&)> VerifyConnection;
  tls::CertPoolPtr RootCAs;
  std::vector<std::string> NextProtos;
  std::string ServerName;
  int ClientAuth = 0;
  tls::CertPoolPtr ClientCAs;
  bool InsecureSkipVerify = false;
  // TLS 1.2 suites of the default hello; empty: the engine's list.
  std::vector<uint16_t> CipherSuites;
  // 0: TLS 1.2 and TLS 1.3.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  std::vector<uint16_t> CurvePreferences;
  bool SessionTicketsDisabled = false;
  // Renegotiation is never done; the setting is carried for completeness.
  int Renegotiation = 0;
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  std::function<Status(const ConnectionState&)> EncryptedClientHelloRejectionVerify;
  std::vector<EncryptedClientHelloKey> EncryptedClientHelloKeys;
  // Accept a TLS 1.3 CertificateVerify made with Ed25519 although the hello
  // did not offer it: a REALITY server proves itself with an Ed25519
  // certificate, which no browser's hello lists.
  bool AcceptEd25519CertificateVerify = false;
};
using ConfigPtr = std::shared_ptr<Config>;

class UConn;

// Points where the REALITY and ECH clients join the handshake.
struct HandshakeHooks {
  // Just before the first ClientHello goes out (after the last prepare):
  // may rewrite the raw hello bytes (the session id), or give other bytes
  // to send (an ECH outer hello). The transcript takes the bytes sent.
  std::function<Status(UConn&, std::vector<uint8_t>& raw)> BeforeFirstHello;
  // On the ServerHello, before any key is derived.
  std::function<Status(UConn&, const ServerHelloMsg&)> OnServerHello;
};

// The secrets of the current handshake, for protocols layered on it;
// empty where not (yet) known. Never logged.
struct HandshakeSecrets {
  std::vector<uint8_t> ClientHandshakeTraffic, ServerHandshakeTraffic;
  std::vector<uint8_t> ClientApplicationTraffic, ServerApplicationTraffic;
  std::vector<uint8_t> MasterSecret;  // TLS 1.2
};

class UConn final : public StreamConn {
 public:
  struct Impl;
  // fingerprinted false: the engine's own default hello, fp is ignored.
  UConn(StreamConnPtr conn, ConfigPtr config, HelloFingerprint fp, bool fingerprinted);
  ~UConn() override;

  // Prepares the handshake state: builds the hello on the first call and
  // marshals it anew (with the edits to the extension list) on every call.
  // Nothing is sent.
  Status BuildHandshakeState();
  // The prepared state; null before BuildHandshakeState.
  HandshakeState* PreparedState();
  // The prepared raw ClientHello message; empty before BuildHandshakeState.
  std::vector<uint8_t>& PreparedHelloRaw();
  void SetHooks(HandshakeHooks hooks);

  awaitable<Status> Handshake(ContextPtr ctx);
  utls::ConnectionState ConnectionState() const;
  // The ServerHello as parsed; null before it arrived.
  const ServerHelloMsg* ServerHello() const;
  const Config& GetConfig() const;
  HandshakeSecrets Secrets() const;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Sends close_notify; later writes fail.
  awaitable<Status> CloseNotify();
  Error Close() override;
  Error CloseWrite() override { return ErrCloseWriteUnsupported(); }
  StreamConnPtr Upstream() const override;

  // For a layer that takes the stream below over from TLS (Vision): the
  // decrypted bytes not yet read, and the received bytes not yet cut into
  // records. Each is handed out once and cleared here; call from the
  // reading task.
  std::vector<uint8_t> TakePlaintext();
  std::vector<uint8_t> TakeRawInput();
  // For a layer that takes the stream over and must still tell the peer's
  // late TLS records (session tickets, a first HTTP/2 frame) from its own
  // (ShadowTLS v2): the read protection as the handshake left it, handed
  // out once; null before a handshake. Reads on this connection end there.
  std::unique_ptr<RecordCipher> TakeReadCipher();

 private:
  std::unique_ptr<Impl> impl_;
};
using UConnPtr = std::shared_ptr<UConn>;

}  // namespace krav::component::utls
