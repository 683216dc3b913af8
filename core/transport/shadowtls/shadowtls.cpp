/*
 * Turns the plug-in's options into a TLS configuration and a handshake function, then lets the
 * ShadowTLS client run that function over the given connection. The version decides how the TLS
 * client is built: plain and capped at TLS 1.2 for version 1, imitating a browser for the others
 * when the fingerprint name is known.
 */
#include "transport/shadowtls/shadowtls.hpp"

#include "component/ca/ca.hpp"
#include "component/tls/config.hpp"
#include "component/utls/hello.hpp"
#include "component/utls/uconfig.hpp"
#include "transport/shadowtls/protocol.hpp"

namespace krav::transport::shadowtls {

namespace ctls = component::tls;
namespace utls = component::utls;

Status CheckOption(const ShadowTLSOption& o) {
  if (o.Version < 1 || o.Version > 3) return errorf("shadow-tls: unknown version {} (1, 2 or 3)", o.Version);
  return {};
}

namespace {

// Parameters are taken by value so that they live in the coroutine's frame across suspensions. The
// one named std does not hide the namespace, because a name before :: is looked up only among
// namespaces, types and templates.
awaitable<Result<utls::UConnPtr>> handshake(ContextPtr ctx, StreamConnPtr conn, ctls::ConfigPtr std, int version,
                                            std::string clientFingerprint, std::vector<std::string> alpn,
                                            SessionIDGenerator gen) {
  auto uc = utls::UConfig(*std);
  // The v3 session id is the tag: no ticket may take its place.
  if (version == 3) uc->SessionTicketsDisabled = true;
  utls::HelloFingerprint fp;
  // Only a starting value: each branch below replaces it.
  Result<utls::UConnPtr> client = Error::New("shadow-tls: no client");
  if (version == 1) {
    uc->MaxVersion = ctls::VersionTLS12;
    client = utls::Client(conn, uc);
  } else if (utls::GetFingerprint(clientFingerprint, fp)) {
    client = utls::UClient(conn, uc, fp);
    // Only a list of exactly one entry, http/1.1, gets the WebSocket form of the hello; h2
    // together with http/1.1 does not. These changes to the hello have to come before Handshake
    // sends it.
    if (client.ok() && alpn.size() == 1 && alpn[0] == "http/1.1") {
      if (auto s = utls::BuildWebsocketHandshakeState(**client); !s) co_return s.error();
    }
    if (client.ok() && version == 2) {
      if (auto s = utls::BuildRemovedX25519MLKEM768HandshakeState(**client); !s) co_return s.error();
    }
  } else {
    client = utls::Client(conn, uc);
  }
  if (!client.ok()) co_return client.error();
  // Only version 3 passes a generator. It runs on the raw bytes of the first hello, and its status
  // is handed back to the engine.
  if (gen) {
    utls::HandshakeHooks hooks;
    hooks.BeforeFirstHello = [gen](utls::UConn&, std::vector<uint8_t>& raw) { return gen(raw); };
    (*client)->SetHooks(std::move(hooks));
  }
  if (auto s = co_await (*client)->Handshake(ctx); !s) co_return s.error();
  co_return *client;
}

}  // namespace

awaitable<Result<StreamConnPtr>> NewShadowTLS(ContextPtr ctx, StreamConnPtr conn, const ShadowTLSOption& o) {
  auto base = std::make_shared<ctls::Config>();
  base->NextProtos = o.ALPN;
  base->MinVersion = ctls::VersionTLS12;
  base->InsecureSkipVerify = o.SkipCertVerify;
  base->ServerName = o.Host;
  if (o.Version == 1) base->MaxVersion = ctls::VersionTLS12;
  component::ca::Option co;
  co.TLSConfig = base;
  co.Fingerprint = o.Fingerprint;
  co.Certificate = o.Certificate;
  co.PrivateKey = o.PrivateKey;
  auto std = component::ca::GetTLSConfig(co);
  if (!std.ok()) co_return std.error();

  ClientConfig cc;
  cc.Version = o.Version;
  cc.Password = o.Password;
  cc.Host = o.Host;
  // The settings are captured by value, so the function does not depend on o once it has been
  // built.
  cc.Handshake = [std = *std, version = o.Version, fp = o.ClientFingerprint, alpn = o.ALPN](
                     ContextPtr c, StreamConnPtr s, SessionIDGenerator gen) {
    return handshake(std::move(c), std::move(s), std, version, fp, alpn, std::move(gen));
  };
  auto client = NewClient(std::move(cc));
  if (!client.ok()) co_return client.error();
  // client stays in this frame until the inner coroutine finishes, which keeps alive the
  // configuration that coroutine reads.
  co_return co_await (*client)->DialContextConn(ctx, std::move(conn));
}

}  // namespace krav::transport::shadowtls
