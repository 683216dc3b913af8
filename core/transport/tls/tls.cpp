/*
 * Turns a TLSConfig and an open stream into an encrypted stream by one of several handshakes.
 * StreamTLSConn first builds the standard settings, then either takes the REALITY route or passes
 * on to HandshakeWith. That function prefers a browser-shaped hello when the fingerprint name
 * resolves, next a client carrying an ECH list, and last the plain client. ECH settings are
 * applied before a client is created, and a failing step ends the attempt with its error.
 */
#include "transport/tls/tls.hpp"

#include "component/ca/ca.hpp"
#include "component/ech/client.hpp"
#include "component/tls/client.hpp"
#include "component/utls/hello.hpp"
#include "component/utls/uconfig.hpp"

namespace krav::transport::tls {

namespace ctls = component::tls;
namespace utls = component::utls;
namespace ech = component::ech;

// The error is allocated once and not freed, so the reference stays valid even while other static
// objects are being destroyed.
const Error& ErrRealityNeedsFingerprint() {
  static const Error& e = *new Error(Error::New("REALITY is based on uTLS, please set a client-fingerprint"));
  return e;
}

Result<ctls::ConfigPtr> TLSConfig::ToStdConfig() const {
  auto base = std::make_shared<ctls::Config>();
  base->ServerName = Host;
  base->InsecureSkipVerify = SkipCertVerify;
  base->NextProtos = NextProtos;
  // The certificate policy receives the base settings through o.TLSConfig and decides the final
  // result, so errors in the pin, certificate or key surface here, before any handshake.
  component::ca::Option o;
  o.TLSConfig = base;
  o.Fingerprint = FingerPrint;
  o.Certificate = Certificate;
  o.PrivateKey = PrivateKey;
  return component::ca::GetTLSConfig(o);
}

awaitable<Result<StreamConnPtr>> HandshakeWith(ContextPtr ctx, StreamConnPtr conn, ctls::ConfigPtr std,
                                               const std::string& clientFingerprint,
                                               std::shared_ptr<ech::Config> echSetting, bool websocketALPN) {
  utls::HelloFingerprint fp;
  if (utls::GetFingerprint(clientFingerprint, fp)) {
    auto uc = utls::UConfig(*std);
    auto st = co_await ech::ClientHandleUTLS(echSetting, ctx, *uc);
    if (!st.ok()) co_return st.error();
    auto client = utls::UClient(conn, uc, fp);
    if (!client.ok()) co_return client.error();
    if (websocketALPN) {
      // The WebSocket variant of the hello has to be prepared before Handshake sends it.
      if (auto b = utls::BuildWebsocketHandshakeState(**client); !b.ok()) co_return b.error();
    }
    auto hs = co_await (*client)->Handshake(ctx);
    if (!hs.ok()) co_return hs.error();
    co_return StreamConnPtr(*client);
  }
  // ECH needs the engine: the standard client is given the list and the
  // engine's default hello carries it.
  auto cfg = ctls::Clone(*std);
  std::vector<uint8_t> echList;
  auto st = co_await ech::ClientHandle(echSetting, ctx, *cfg, &echList);
  if (!st.ok()) co_return st.error();
  if (!echList.empty()) {
    auto client = ech::ECHClient(conn, *cfg, std::move(echList));
    if (!client.ok()) co_return client.error();
    auto hs = co_await (*client)->Handshake(ctx);
    if (!hs.ok()) co_return hs.error();
    co_return StreamConnPtr(*client);
  }
  auto client = ctls::Client(conn, cfg);
  if (!client.ok()) co_return client.error();
  auto hs = co_await (*client)->Handshake(ctx);
  if (!hs.ok()) co_return hs.error();
  co_return StreamConnPtr(*client);
}

awaitable<Result<StreamConnPtr>> StreamTLSConn(ContextPtr ctx, StreamConnPtr conn, const TLSConfig& cfg) {
  auto std = cfg.ToStdConfig();
  if (!std.ok()) co_return std.error();
  if (cfg.Reality) {
    utls::HelloFingerprint fp;
    // REALITY has no fallback to the standard client: without a resolved fingerprint it stops
    // before touching the connection.
    if (!utls::GetFingerprint(cfg.ClientFingerprint, fp)) co_return ErrRealityNeedsFingerprint();
    auto rc = co_await ctls::GetRealityConn(ctx, conn, (*std)->ServerName, *cfg.Reality, fp);
    if (!rc.ok()) co_return rc.error();
    co_return StreamConnPtr(*rc);
  }
  co_return co_await HandshakeWith(ctx, conn, *std, cfg.ClientFingerprint, cfg.ECH, false);
}

}  // namespace krav::transport::tls
