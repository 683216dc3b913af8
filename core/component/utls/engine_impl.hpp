// The engine's state and steps, shared by the files that implement them
// (engine.cpp, engine_records.cpp, engine_certs.cpp, engine_ech.cpp,
// engine_tls12.cpp, engine_tls13.cpp). Private to component/utls.
#pragma once

#include "component/utls/engine.hpp"

#include "common/netip.hpp"
#include "common/once/async_once.hpp"
#include "component/tls/hybrid.hpp"
#include "component/utls/ech_client.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"
#include "component/utls/tls12.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::component::utls {

namespace engine_detail {

constexpr size_t kReadChunk = 16 * 1024 + 512;

inline bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::vector<std::string> ParseALPNList(const std::vector<uint8_t>& body);

// The session id inside a marshalled ClientHello (after the 4-byte header,
// the version and the random).
Bytes SessionIdOf(const Bytes& raw);

std::array<uint8_t, 32> RandomOf(const Bytes& raw);

const std::vector<uint16_t>& DefaultSignatureSchemes();

void PutU16(Bytes& b, uint16_t v);

// What a TLS 1.3 CertificateVerify signs (RFC 8446 4.4.3).
Bytes SignedContent(std::string_view context, const Bytes& transcriptHash);

// A HelloRetryRequest that accepted ECH must be followed by a ServerHello
// that accepts it too.
const Error& ErrECHConfirmationLost();

// The engine's own hello when no fingerprint is asked for.
Result<HandshakeState> DefaultHandshakeState(const Config& cfg);

}  // namespace engine_detail
using namespace engine_detail;

struct UConn::Impl final : HandshakeIO {
  StreamConnPtr raw;
  ConfigPtr config;
  HelloFingerprint fp;
  bool fingerprinted = false;
  HandshakeHooks hooks;

  std::optional<HandshakeState> st;
  Bytes helloRaw;
  Bytes sessionId;

  // Bytes from the peer not yet cut into records.
  Bytes in;
  size_t inOff = 0;
  std::unique_ptr<RecordCipher> readCipher, writeCipher;
  HandshakeReader hs;
  Bytes appData;
  size_t appOff = 0;
  size_t writeLimit = kMaxPlaintext;
  bool sentCCS = false;
  int ccsSkipped = 0;
  bool gotCloseNotify = false;
  bool writeClosed = false;
  // Set once the version is known.
  uint16_t version = 0;

  once::AsyncOnce handshakeOnce;
  AsyncMutex writeMu;
  ContextPtr handshakeCtx;

  // What the handshake learned.
  std::optional<ServerHelloMsg> serverHello;
  const CipherSuite* suite = nullptr;
  std::string alpn;
  std::vector<tls::X509Certificate> peerCerts;
  bool verified = false;
  std::string ocsp;
  std::vector<std::string> scts;
  Bytes tlsUnique;
  std::optional<KeySchedule13> schedule;
  Bytes clientAP, serverAP;
  Bytes master12;
  std::array<uint8_t, 32> clientRandom{}, serverRandom{};
  bool ems = false;
  Transcript transcript;
  // Encrypted Client Hello: st holds the inner hello, the wire the outer.
  std::optional<ECHClientState> ech;
  bool echAccepted = false;
  Bytes echRetryConfigs;
  bool echRejected() const { return ech && !echAccepted; }

  // ---- records ----

  awaitable<Status> fillIn();

  // The next record, opened when a read key is set.
  awaitable<Result<OpenedRecord>> readRecord();

  awaitable<Status> writeRaw(const Bytes& b);

  // Protected (or, before keys, plain) records of type; writeMu held.
  awaitable<Status> writeRecordsLocked(ContentType type, ByteView payload);

  awaitable<Status> writeRecords(ContentType type, ByteView payload);

  awaitable<void> sendAlert(uint8_t desc);

  // ---- HandshakeIO ----

  awaitable<Result<HandshakeMessage>> ReadHandshake() override;

  awaitable<Status> ReadChangeCipherSpec() override;

  awaitable<Status> WriteHandshake(ByteView message) override;

  awaitable<Status> WriteChangeCipherSpec() override;

  void SetReadCipher(std::unique_ptr<RecordCipher> c) override { readCipher = std::move(c); }
  void SetWriteCipher(std::unique_ptr<RecordCipher> c) override { writeCipher = std::move(c); }

  Status VerifyServerCertificates(const CertificateMsg& certs) override;

  // After a rejected ECH the certificate must be the public name's: the
  // rejection callback decides, or the roots do (never skipped); the
  // ordinary callbacks are for the inner server and are not asked.
  Status verifyECHProvider();
  // The peer's chain against the roots for name; sets verified.
  Status verifyChainFor(const std::string& name);

  evp_pkey_st* PeerPublicKey() override;

  Result<std::shared_ptr<const Certificate>> ClientCertificate(const CertificateRequestMsg& req,
                                                               uint16_t v) override;

  void SetOCSPResponse(ByteView resp) override { ocsp.assign(resp.begin(), resp.end()); }

  // ---- state ----

  utls::ConnectionState state() const;

  // ---- handshake ----

  Status prepare();

  std::vector<uint16_t> offeredList(uint16_t ext) const;

  std::vector<uint16_t> offeredVersions() const;

  Status checkServerExtensions(const ServerHelloMsg& sh) const;

  Status checkALPN(bool has, const std::string& proto);

  awaitable<Result<ServerHelloMsg>> readServerHello();
  Bytes lastServerHelloRaw;

  awaitable<Status> run(ContextPtr ctx);
  // run bound to ctx (its end closes the stream below), with the alert a
  // failure sends; UConn::Handshake runs it once.
  awaitable<Status> handshake(ContextPtr ctx);

  awaitable<Status> run12(ServerHelloMsg sh);

  // The retry's cookie, right after key_share; no early data after a retry.
  void setCookie(const Bytes& cookie);

  awaitable<Status> sendCompatCCS();

  awaitable<Status> run13(ServerHelloMsg sh);

  // After a HelloRetryRequest: whether it confirmed the inner hello (then
  // the transcript follows the inner hellos), and the second outer hello
  // around the rebuilt inner one. The transcript holds the first hello.
  Result<Bytes> echRetryHello();

  // The ServerHello's answer to ECH, before the transcript takes it.
  Status echOnServerHello();

  // Certificate (and CertificateVerify when there is a key) into flight.
  Status clientCertificate13(const CertificateRequestMsg& req, const CertificatePtr& cert, Bytes& flight);

  static uint8_t AlertFor(const Error& e);

  // ---- after the handshake ----

  // Handshake messages that arrive with application data.
  awaitable<Status> postHandshake(const Bytes& data);

  // Sends KeyUpdate and moves to the next write key.
  awaitable<Status> updateWriteKey(bool requestPeer);

  UConn* owner = nullptr;
};

}  // namespace krav::component::utls
