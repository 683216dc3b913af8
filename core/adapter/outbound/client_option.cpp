/*
 * Layers an entry's transport on a connection to its server. StreamTransport chooses by the
 * network string: ws prepares its own TLS settings, while h2, http and the default pass through
 * tlsStep first, and h2 and http then put their framing on the result. For grpc the work is in
 * NewStreamGunClient, whose client dials and sets up TLS itself. The coroutines hold
 * StreamSettings by reference, so the caller must keep it alive until they finish.
 */
#include "adapter/outbound/client_option.hpp"

#include "adapter/outbound/util.hpp"
#include "common/convert/converter.hpp"
#include "component/ca/ca.hpp"
#include "transport/h2/h2conn.hpp"
#include "transport/httpobfs/httpobfs.hpp"
#include "transport/ws/ws.hpp"

namespace krav::adapter::outbound {

namespace gun = transport::gun;
namespace ttls = transport::tls;
namespace ws = transport::ws;

namespace {

awaitable<Result<StreamConnPtr>> websocket(ContextPtr ctx, StreamConnPtr c, const StreamSettings& s) {
  auto [host, port] = hostAndPort(s.Address);
  ws::WebsocketConfig cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.Path = s.WS.Path;
  cfg.MaxEarlyData = s.WS.MaxEarlyData;
  cfg.EarlyDataHeaderName = s.WS.EarlyDataHeaderName;
  cfg.V2rayHttpUpgrade = s.WS.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = s.WS.V2rayHttpUpgradeFastOpen;
  cfg.ClientFingerprint = s.ClientFingerprint;
  cfg.ECHConfig = s.ECH;
  // Names are brought to canonical form so that the lookups of "Host" below find the entry's
  // header however it was capitalised.
  for (const auto& [name, value] : s.WS.Headers) cfg.Headers[ws::CanonicalHeaderKey(name)].push_back(value);
  if (s.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<component::tls::Config>();
    base->ServerName = host;
    base->InsecureSkipVerify = s.SkipCertVerify;
    // The entry's ALPN list is not used here: the WebSocket upgrade is an HTTP/1.1 request and
    // would fail if the server chose h2.
    base->NextProtos = {"http/1.1"};
    component::ca::Option o;
    o.TLSConfig = base;
    o.Fingerprint = s.Fingerprint;
    o.Certificate = s.Certificate;
    o.PrivateKey = s.PrivateKey;
    auto std = component::ca::GetTLSConfig(o);
    if (!std.ok()) co_return std.error();
    // The name is taken from ServerName, else from the first Host header value, else it stays the
    // address host set on base. The change goes to the returned config, which is the one passed
    // on.
    if (!s.ServerName.empty()) {
      (*std)->ServerName = s.ServerName;
    } else if (auto h = cfg.Headers.find("Host"); h != cfg.Headers.end() && !h->second.empty()) {
      (*std)->ServerName = h->second.front();
    }
    cfg.TLSConfig = *std;
  } else if (s.RandomWSHost && !cfg.Headers.contains("Host")) {
    cfg.Headers["Host"] = {convert::RandHost()};
    convert::SetUserAgent(cfg.Headers);
  }
  co_return co_await ws::StreamWebsocketConn(ctx, c, cfg);
}

}  // namespace

ttls::TLSConfig StreamTLSSettings(const StreamSettings& s, bool h2) {
  ttls::TLSConfig t;
  // The fallback drops the port: "a:443" gives "a". Unlike in websocket, a Host header plays no
  // part.
  t.Host = s.ServerName.empty() ? hostAndPort(s.Address).first : s.ServerName;
  t.SkipCertVerify = s.SkipCertVerify;
  t.FingerPrint = s.Fingerprint;
  t.Certificate = s.Certificate;
  t.PrivateKey = s.PrivateKey;
  t.ClientFingerprint = s.ClientFingerprint;
  t.NextProtos = h2 ? std::vector<std::string>{"h2"} : s.ALPN;
  t.ECH = s.ECH;
  t.Reality = s.Reality;
  return t;
}

static awaitable<Result<StreamConnPtr>> tlsStep(ContextPtr ctx, StreamConnPtr c, const StreamSettings& s, bool h2) {
  // Without TLS the connection comes back unchanged, so h2 and http then run in clear text.
  if (!s.TLS) co_return c;
  auto settings = StreamTLSSettings(s, h2);
  co_return co_await ttls::StreamTLSConn(ctx, c, settings);
}

awaitable<Result<StreamConnPtr>> StreamTransport(ContextPtr ctx, StreamConnPtr c, const StreamSettings& s) {
  // Comes before any tlsStep because websocket passes its TLS settings down itself; a step here
  // would encrypt twice.
  if (s.Network == "ws") co_return co_await websocket(ctx, c, s);
  if (s.Network == "grpc") co_return c;
  if (s.Network == "h2") {
    auto t = co_await tlsStep(ctx, c, s, true);
    if (!t.ok()) co_return t.error();
    transport::h2::H2Config cfg{s.H2.Host, s.H2.Path};
    co_return co_await transport::h2::StreamH2Conn(ctx, *t, cfg);
  }
  if (s.Network == "http") {
    auto t = co_await tlsStep(ctx, c, s, false);
    if (!t.ok()) co_return t.error();
    transport::httpobfs::HTTPConfig cfg;
    cfg.Host = hostAndPort(s.Address).first;
    cfg.Method = s.HTTP.Method;
    cfg.Path = s.HTTP.Path;
    cfg.Headers = s.HTTP.Headers;
    co_return StreamConnPtr(std::make_shared<transport::httpobfs::httpConn>(*t, cfg));
  }
  // Any other network text, the empty one included, lands here and is not an error.
  co_return co_await tlsStep(ctx, c, s, false);
}

std::shared_ptr<gun::Client> NewStreamGunClient(std::shared_ptr<::krav::Dialer> dialer, const StreamSettings& s,
                                                const gun::GrpcOptions& grpc) {
  std::string address = s.Address;
  // The lambda owns copies of dialer and address, since the client may dial long after s is gone.
  gun::DialFunc dial = [dialer, address](ContextPtr ctx) -> awaitable<Result<StreamConnPtr>> {
    auto c = co_await dialer->DialContext(ctx, "tcp", address);
    if (!c.ok()) co_return errorf("{} connect error: {}", address, c.error());
    co_return *c;
  };
  std::optional<ttls::TLSConfig> tlsSettings;
  if (s.TLS) tlsSettings = StreamTLSSettings(s, true);
  gun::Config cfg;
  cfg.ServiceName = grpc.GrpcServiceName;
  cfg.UserAgent = grpc.GrpcUserAgent;
  // Here the fallback keeps the port, so "a:443" stays whole, while the TLS name above is only
  // "a".
  cfg.Host = s.ServerName.empty() ? address : s.ServerName;
  cfg.PingInterval = grpc.PingInterval;
  int maxConnections = grpc.MaxConnections;
  // With all three limits at 0 the client gets one connection. If only MaxStreams is set, say to
  // 8, maxConnections stays 0 and the stream limit is passed on alone.
  if (maxConnections == 0 && grpc.MinStreams == 0 && grpc.MaxStreams == 0) maxConnections = 1;
  return std::make_shared<gun::Client>(maxConnections, grpc.MinStreams, grpc.MaxStreams,
                                       [dial, tlsSettings, cfg] { return gun::NewTransport(dial, tlsSettings, cfg); });
}

}  // namespace krav::adapter::outbound
