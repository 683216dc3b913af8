/*
 * Wraps a connection in a WebSocket, with TLS if the option asks for it, and optionally puts a mux
 * framing on top. Both entry points share dialWebsocket and differ in the layer they add: Mux, or
 * SmuxStream with an explicit Open.
 */
#include "transport/v2rayobfs/v2rayobfs.hpp"

#include "component/ca/ca.hpp"
#include "net/conn/io.hpp"
#include "transport/ws/ws.hpp"

#include <algorithm>
#include <array>

namespace krav::transport::v2rayobfs {

namespace {

awaitable<Result<StreamConnPtr>> dialWebsocket(ContextPtr ctx, StreamConnPtr conn, const Option& option) {
  ws::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  // Canonical names make the lookup of "Host" below work however the option spells it.
  for (const auto& [name, value] : option.Headers) cfg.Headers[ws::CanonicalHeaderKey(name)].push_back(value);
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  cfg.ECHConfig = option.ECHConfig;
  if (option.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<component::tls::Config>();
    base->ServerName = option.Host;
    base->InsecureSkipVerify = option.SkipCertVerify;
    // The WebSocket upgrade is an HTTP/1.1 exchange, so ALPN must not settle on HTTP/2.
    base->NextProtos = {"http/1.1"};
    component::ca::Option o;
    o.TLSConfig = base;
    o.Fingerprint = option.Fingerprint;
    o.Certificate = option.Certificate;
    o.PrivateKey = option.PrivateKey;
    auto tlsConfig = component::ca::GetTLSConfig(o);
    if (!tlsConfig.ok()) co_return tlsConfig.error();
    // A Host header takes precedence over option.Host as the TLS server name, so SNI follows the
    // name in the HTTP request.
    if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty())
      (*tlsConfig)->ServerName = it->second.front();
    cfg.TLSConfig = *tlsConfig;
  }
  co_return co_await ws::StreamWebsocketConn(ctx, std::move(conn), cfg);
}

}  // namespace

awaitable<Result<StreamConnPtr>> NewV2rayObfs(ContextPtr ctx, StreamConnPtr conn, const Option& option) {
  auto ws = co_await dialWebsocket(ctx, std::move(conn), option);
  if (!ws.ok()) co_return ws.error();
  if (!option.Mux) co_return *ws;
  // No opening step is needed, since Mux sends its opening frame with the first Write.
  co_return StreamConnPtr(std::make_shared<Mux>(*ws));
}

awaitable<Result<StreamConnPtr>> NewGostWebsocket(ContextPtr ctx, StreamConnPtr conn, const Option& option) {
  // Works on a copy because option is const and dialWebsocket would otherwise follow the upgrade
  // flags.
  Option o = option;
  o.V2rayHttpUpgrade = false;
  o.V2rayHttpUpgradeFastOpen = false;
  auto ws = co_await dialWebsocket(ctx, std::move(conn), o);
  if (!ws.ok()) co_return ws.error();
  if (!option.Mux) co_return *ws;
  auto s = std::make_shared<SmuxStream>(*ws);
  // The SYN has to go out before the caller can write data. If that fails, the WebSocket is closed
  // here, as the caller never receives it.
  if (auto st = co_await s->Open(); !st.ok()) {
    (void)(*ws)->Close();
    co_return st.error();
  }
  co_return StreamConnPtr(s);
}

}  // namespace krav::transport::v2rayobfs
