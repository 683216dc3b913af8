/*
 * Builds a Trojan connection in layers: a dialled connection or gRPC stream, then TLS or WebSocket
 * over TLS (gRPC brings its own), an optional Shadowsocks cipher, and last the header with key,
 * command and target. TCP and UDP share this path through dialLayered and differ in the command
 * and in the packet wrapper on top. NewTrojan sets the dialer and the parsed REALITY and ECH
 * settings before it makes the gRPC client, which takes copies of them.
 */
#include "adapter/outbound/trojan.hpp"

#include "adapter/outbound/util.hpp"
#include "common/log/log.hpp"
#include "component/ca/ca.hpp"
#include "net/conn/handshake.hpp"
#include "transport/tls/tls.hpp"
#include "transport/ws/ws.hpp"

#include <cctype>

namespace krav::adapter::outbound {

namespace gun = transport::gun;
namespace trojan = transport::trojan;
namespace ttls = transport::tls;
namespace ws = transport::ws;

Trojan::Trojan(BaseOption base, TrojanOption option) : Base(std::move(base)), option_(std::move(option)) {}

ttls::TLSConfig Trojan::TLSSettings() const {
  ttls::TLSConfig t;
  t.Host = option_.SNI;
  t.SkipCertVerify = option_.SkipCertVerify;
  t.FingerPrint = option_.Fingerprint;
  t.Certificate = option_.Certificate;
  t.PrivateKey = option_.PrivateKey;
  t.ClientFingerprint = option_.ClientFingerprint;
  // gRPC runs over HTTP/2, so "h2" is the sole offer and the entry's alpn is not consulted.
  if (option_.Network == "grpc")
    t.NextProtos = {"h2"};
  else
    t.NextProtos = option_.ALPN ? *option_.ALPN : std::vector<std::string>{"h2", "http/1.1"};
  t.ECH = ech_;
  t.Reality = reality_;
  return t;
}

awaitable<Result<StreamConnPtr>> Trojan::transportLayer(ContextPtr ctx, StreamConnPtr c) {
  // The gRPC client was given the TLS settings itself, so its streams need no further layer here.
  if (option_.Network == "grpc") co_return c;
  if (option_.Network == "ws") {
    auto [host, port] = hostAndPort(addr);
    ws::WebsocketConfig cfg;
    // NewTrojan fills an empty SNI with the server's name; the fallback matters for an adapter
    // constructed directly.
    cfg.Host = option_.SNI.empty() ? host : option_.SNI;
    cfg.Port = port;
    cfg.Path = option_.WSOpts.Path;
    cfg.MaxEarlyData = option_.WSOpts.MaxEarlyData;
    cfg.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
    cfg.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
    cfg.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
    cfg.ClientFingerprint = option_.ClientFingerprint;
    cfg.ECHConfig = ech_;
    // Names that differ only in case meet under one key: "x-a" and "X-A" become two values of
    // "X-A".
    for (const auto& [name, value] : option_.WSOpts.Headers) cfg.Headers[ws::CanonicalHeaderKey(name)].push_back(value);
    cfg.TLS = true;
    auto base = std::make_shared<component::tls::Config>();
    // The WebSocket upgrade is an HTTP/1.1 request, so "h2" is not offered by default as it is in
    // TLSSettings.
    base->NextProtos = option_.ALPN ? *option_.ALPN : std::vector<std::string>{"http/1.1"};
    base->MinVersion = component::tls::VersionTLS12;
    base->InsecureSkipVerify = option_.SkipCertVerify;
    base->ServerName = option_.SNI;
    component::ca::Option o;
    o.TLSConfig = base;
    o.Fingerprint = option_.Fingerprint;
    o.Certificate = option_.Certificate;
    o.PrivateKey = option_.PrivateKey;
    auto std = component::ca::GetTLSConfig(o);
    if (!std.ok()) co_return std.error();
    cfg.TLSConfig = *std;
    co_return co_await ws::StreamWebsocketConn(ctx, c, cfg);
  }
  co_return co_await ttls::StreamTLSConn(ctx, c, TLSSettings());
}

awaitable<Result<StreamConnPtr>> Trojan::StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) {
  // The earlier deadline wins: a caller with 3 seconds left gets 3, one without a deadline gets
  // 10.
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTrojanHandshakeTimeout);
  auto done = net::SetupContextForConn(hctx, c);
  Error err;
  StreamConnPtr out;
  auto layered = co_await transportLayer(hctx, c);
  if (!layered.ok()) {
    // Errors are collected in err instead of returned, so that done and cancel run on every path.
    err = layered.error();
  } else {
    out = *layered;
    // The optional Shadowsocks layer: header and payload travel inside it.
    if (ssCipher_) out = ssCipher_->StreamConn(out);
    uint8_t command = metadata.NetWork == NetWork::UDP ? trojan::CommandUDP : trojan::CommandTCP;
    auto target = serializesSocksAddr(metadata);
    // Written through out, so with the Shadowsocks layer on, the key and target are encrypted by
    // it too.
    auto st = co_await trojan::WriteHeader(*out, command, target, key_);
    if (!st.ok()) err = st.error();
  }
  // Ends the watch on hctx before cancel ends hctx itself; in the other order the cancel could
  // strike a connection that is already finished. It takes err by pointer, so err is read after
  // it.
  co_await done(&err);
  cancel(Error());
  if (err) co_return err;
  co_return out;
}

awaitable<Result<StreamConnPtr>> Trojan::dialContext(ContextPtr ctx) {
  // Dial gives a stream and no Result, and takes no context: a connect failure can show only once
  // the stream is used, at the earliest in the header write.
  if (gunClient_) co_return StreamConnPtr(gunClient_->Dial());
  co_return co_await dialer->DialContext(ctx, "tcp", addr);
}

awaitable<Result<ConnPtr>> Trojan::DialContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  // Context and metadata are captured by value because the layer runs later. StreamConnContext
  // takes the metadata by reference, so the closure must live until that coroutine ends.
  LayerFunc layer = [this, ctx, m](StreamConnPtr c) { return StreamConnContext(ctx, std::move(c), m); };
  auto s = co_await dialLayered(addr, dialContext(ctx), std::move(layer));
  if (!s.ok()) co_return s.error();
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Trojan::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  // Has to come before the closure copies m, since the header's target is taken from that copy.
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  LayerFunc layer = [this, ctx, m](StreamConnPtr c) { return StreamConnContext(ctx, std::move(c), m); };
  auto s = co_await dialLayered(addr, dialContext(ctx), std::move(layer));
  if (!s.ok()) co_return s.error();
  auto pc = std::make_shared<trojan::PacketConn>(*s);
  co_return PacketConnPtr(newPacketConn(pc, std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Trojan::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Trojan::Close() {
  // Only the gRPC client is shared between dials; without it there is nothing to close.
  if (gunClient_) return gunClient_->Close();
  return Error();
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option, std::string providerName) {
  TrojanOption opt = option;
  std::string address = JoinHostPort(opt.Server, std::to_string(opt.Port));
  // Done before opt is copied into the adapter, because TLSSettings and the WebSocket layer read
  // the stored SNI.
  if (opt.SNI.empty()) opt.SNI = opt.Server;

  BaseOption base =
      ServerBaseOption(opt.Name, opt.Server, opt.Port, AdapterType::Trojan, std::move(providerName), opt.UDP, opt.Basic);
  auto t = std::make_shared<Trojan>(std::move(base), opt);
  t->key_ = trojan::NewKey(opt.Password);
  t->SetDialer(opt.Basic.NewDialer(t->DialOptions()));

  auto reality = opt.RealityOpts.Parse();
  if (!reality.ok()) return reality.error();
  t->reality_ = *reality;
  auto ech = opt.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();
  t->ech_ = *ech;

  if (opt.SSOpts.Enabled) {
    if (opt.SSOpts.Password.empty()) return Error::New("empty password");
    std::string method = opt.SSOpts.Method.empty() ? "AES-128-GCM" : opt.SSOpts.Method;
    auto cipher = transport::shadowsocks::PickCipher(method, {}, opt.SSOpts.Password);
    if (!cipher.ok()) return cipher.error();
    t->ssCipher_ = *cipher;
  }

  // A pinned fingerprint or REALITY identifies the server by other means, so neither case is
  // warned about.
  if (opt.SkipCertVerify && opt.Fingerprint.empty() && !t->reality_)
    log::Warnln("[Trojan] {}: skip-cert-verify without fingerprint: the server is not authenticated and "
                "anyone in the path can take the password key and replay it",
                opt.Name);

  if (opt.Network == "grpc") {
    auto dialer = t->GetDialer();
    // Captures the dialer and address, not t: the adapter owns the gRPC client, which keeps this
    // function, and a captured t would close a cycle that is never freed.
    gun::DialFunc dial = [dialer, address](ContextPtr ctx) -> awaitable<Result<StreamConnPtr>> {
      auto c = co_await dialer->DialContext(ctx, "tcp", address);
      if (!c.ok()) co_return errorf("{} connect error: {}", address, c.error());
      co_return *c;
    };
    // A snapshot, so reality_ and ech_ must already be set.
    std::optional<ttls::TLSConfig> tlsSettings = t->TLSSettings();
    gun::Config cfg;
    cfg.ServiceName = opt.GrpcOpts.GrpcServiceName;
    cfg.UserAgent = opt.GrpcOpts.GrpcUserAgent;
    cfg.Host = opt.SNI;
    cfg.PingInterval = opt.GrpcOpts.PingInterval;
    int maxConnections = opt.GrpcOpts.MaxConnections;
    // With all three limits at zero, one connection is shared. If only max-streams is set, say to
    // 8, maxConnections stays 0 and is passed on as it is.
    if (maxConnections == 0 && opt.GrpcOpts.MinStreams == 0 && opt.GrpcOpts.MaxStreams == 0) maxConnections = 1;
    t->gunClient_ = std::make_shared<gun::Client>(maxConnections, opt.GrpcOpts.MinStreams, opt.GrpcOpts.MaxStreams,
                                                  [dial, tlsSettings, cfg] { return gun::NewTransport(dial, tlsSettings, cfg); });
  }
  return t;
}

}  // namespace krav::adapter::outbound
