/*
 * Builds a Shadowsocks proxy adapter from a configuration entry and opens TCP and UDP sessions
 * through it. NewShadowSocks decodes the cipher and the plug-in options once and stores them in
 * the adapter; the dial methods then use obfsMode_ to pick the stored option set. A TCP dial
 * connects to the server, wraps the stream in the plug-in layer and hands it to the cipher method
 * together with the target address. UDP goes either as datagrams to the server or, with UDP over
 * TCP, through a TCP dial whose target is a marker address. The constructor does not set the
 * cipher method, so an adapter can dial only once NewShadowSocks has returned it.
 */
#include "adapter/outbound/shadowsocks.hpp"

#include "adapter/outbound/util.hpp"
#include "common/log/log.hpp"
#include "common/structure/structure.hpp"
#include "net/conn/handshake.hpp"
#include "transport/simpleobfs/simpleobfs.hpp"
#include "transport/uot/uot.hpp"
#include "net/packet/packet.hpp"

namespace krav::adapter::outbound {

namespace ss = transport::shadowsocks;
namespace simpleobfs = transport::simpleobfs;

ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option)
    : Base(std::move(base)), option_(std::move(option)) {}

awaitable<Result<StreamConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, StreamConnPtr c,
                                                                const Metadata& metadata) {
  // An empty obfsMode_ means no plug-in: no branch matches and c goes on as the bare server
  // connection.
  if (obfsMode_ == "tls") {
    c = simpleobfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  } else if (obfsMode_ == "http") {
    // The port is what follows the last colon of addr, so the colons inside an IPv6 host do no
    // harm: "[::1]:8388" gives "8388".
    c = simpleobfs::NewHTTPObfs(std::move(c), obfsOption_.Host, addr.substr(addr.rfind(':') + 1));
  } else if (obfsMode_ == "websocket") {
    if (!v2rayOption_ && !gostOption_) co_return Error::New("plugin options is required");
    // Two awaits in one conditional expression miscompile with GCC 12.
    Result<StreamConnPtr> w = Error::New("plugin options is required");
    // NewShadowSocks fills at most one of the two option sets, so this test alone decides between
    // the v2ray and the gost handshake.
    if (v2rayOption_)
      w = co_await transport::v2rayobfs::NewV2rayObfs(ctx, c, *v2rayOption_);
    else
      w = co_await transport::v2rayobfs::NewGostWebsocket(ctx, c, *gostOption_);
    if (!w.ok()) co_return wrapf(w.error(), "{} connect error: {}", addr, w.error());
    c = *w;
  } else if (obfsMode_ == "shadow-tls") {
    // The option is dereferenced without a test because NewShadowSocks sets it together with the
    // mode "shadow-tls"; the two must stay in step. The same holds for restlsConfig_ and "restls".
    auto w = co_await transport::shadowtls::NewShadowTLS(ctx, c, *shadowTLSOption_);
    if (!w.ok()) co_return w.error();
    c = *w;
  } else if (obfsMode_ == "restls") {
    auto w = co_await transport::restls::NewRestls(ctx, c, *restlsConfig_);
    if (!w.ok()) co_return wrapf(w.error(), "{} (restls) connect error: {}", addr, w.error());
    c = *w;
  }
  // Behind ShadowTLS or Restls the request leaves with the first payload.
  std::optional<bool> early = obfsMode_ == "shadow-tls" || obfsMode_ == "restls" ? true : c->NeedHandshake();
  // With UDP over TCP the server is sent a marker address for the configured protocol version in
  // place of the destination; ListenPacketContext gives the real one to the packet connection.
  // Otherwise the destination itself is serialized.
  std::vector<uint8_t> target = metadata.NetWork == NetWork::UDP && option_.UDPOverTCP
                                    ? transport::uot::MarkerSocksAddr(option_.UDPOverTCPVersion)
                                    : serializesSocksAddr(metadata);
  // An empty early counts as false and takes the awaited request below. The early path also skips
  // binding ctx to the connection, as no request is awaited here.
  if (early && *early) co_return method_->DialEarlyConn(std::move(c), std::move(target));
  auto done = net::SetupContextForConn(ctx, c);
  Error err;
  auto s = co_await method_->DialConn(c, std::move(target));
  if (!s.ok()) err = s.error();
  // done gets err by address and err is tested only afterwards, so an error stored there fails the
  // call too. It has to run on success and failure alike, which is why the failure of DialConn is
  // not returned at once.
  co_await done(&err);
  if (err) co_return err;
  co_return *s;
}

awaitable<Result<ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  // The pointer is passed as a copy, so *c is still valid below and can be closed when the plug-in
  // or the request fails.
  auto s = co_await StreamConnContext(ctx, *c, metadata);
  if (!s.ok()) {
    (void)(*c)->Close();
    co_return s.error();
  }
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // The destination IP and the network may be changed below, so the work is done on a clone; the
  // caller's metadata stays as it was.
  Metadata m = metadata.Clone();
  if (option_.UDPOverTCP) {
    // This makes StreamConnContext send the marker address, whatever network the caller had set.
    m.NetWork = NetWork::UDP;
    auto c = co_await DialContext(ctx, m);
    if (!c.ok()) co_return c.error();
    // UDPAddr() below is read from the metadata that this call resolves, so it has to come first.
    // The TCP stream is already open by now, so a failure must close it.
    if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) {
      (void)(*c)->Close();
      co_return st.error();
    }
    auto pc = transport::uot::PacketConn::Client(*c, option_.UDPOverTCPVersion, m.UDPAddr());
    co_return PacketConnPtr(newPacketConn(net::packet::NewThreadSafePacketConn(pc),
                                          std::static_pointer_cast<const Base>(shared_from_this())));
  }
  // On the datagram path the destination is resolved before a socket is opened, so a failure
  // leaves nothing to close.
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  // The server's own address is needed twice: to open the socket, and as the peer given to the
  // method.
  auto server = co_await resolveUDPAddr(ctx, "udp", addr, option_.Basic.IPVersion);
  if (!server.ok()) co_return server.error();
  auto udp = co_await dialer->ListenPacket(ctx, "udp", "", *(*server)->GetAddrPort());
  if (!udp.ok()) co_return udp.error();
  auto pc = method_->DialPacketConn(*udp, *server);
  co_return PacketConnPtr(newPacketConn(std::move(pc), std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option, std::string providerName) {
  ShadowSocksOption opt = option;
  std::string address = JoinHostPort(opt.Server, std::to_string(opt.Port));

  // Creating the method here rejects an entry with a bad cipher when it is loaded, not at its
  // first dial.
  auto method = ss::Method::New(opt.Cipher, opt.Password);
  if (!method.ok())
    return wrapf(method.error(), "ss {} cipher: {} initialize error: {}", address, opt.Cipher, method.error());

  std::string obfsMode;
  SimpleObfsOption obfsOption;
  // At most one of these four is filled, and obfsMode tells which; the obfs plug-in uses
  // obfsOption instead.
  std::optional<transport::v2rayobfs::Option> v2rayOption, gostOption;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLSOption;
  std::optional<transport::restls::Config> restlsConfig;
  if (opt.Plugin == "obfs") {
    // Set before decoding, so that a host key in the entry replaces it.
    obfsOption.Host = kDefaultObfsHost;
    if (Error e = structure::ObfsDecoder().Decode(opt.PluginOpts, &obfsOption))
      return wrapf(e, "ss {} initialize obfs error: {}", address, e);
    // A missing mode is refused too: it stays empty and matches neither name.
    if (obfsOption.Mode != "tls" && obfsOption.Mode != "http")
      return errorf("ss {} obfs mode error: {}", address, obfsOption.Mode);
    obfsMode = obfsOption.Mode;
  } else if (opt.Plugin == "v2ray-plugin" || opt.Plugin == "gost-plugin") {
    V2rayObfsOption o;
    o.Host = kDefaultObfsHost;
    if (Error e = structure::ObfsDecoder().Decode(opt.PluginOpts, &o))
      return wrapf(e, "ss {} initialize {} error: {}", address, opt.Plugin, e);
    if (o.Mode != "websocket") return errorf("ss {} obfs mode error: {}", address, o.Mode);
    obfsMode = "websocket";
    transport::v2rayobfs::Option v;
    v.Host = o.Host;
    v.Path = o.Path;
    v.Headers = o.Headers;
    v.Mux = o.Mux;
    v.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
    v.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
    // With TLS off the certificate and ECH keys are ignored, and ech-opts is not even parsed, so a
    // bad value there does not fail the entry.
    if (o.TLS) {
      v.TLS = true;
      v.SkipCertVerify = o.SkipCertVerify;
      v.Fingerprint = o.Fingerprint;
      v.Certificate = o.Certificate;
      v.PrivateKey = o.PrivateKey;
      auto ech = o.ECHOpts.Parse();
      if (!ech.ok()) return wrapf(ech.error(), "ss {} initialize {} error: {}", address, opt.Plugin, ech.error());
      v.ECHConfig = *ech;
    }
    // gost has no HTTP-upgrade variant: NewGostWebsocket leaves those keys out.
    if (opt.Plugin == "v2ray-plugin")
      v2rayOption = std::move(v);
    else
      gostOption = std::move(v);
  } else if (opt.Plugin == "shadow-tls") {
    ShadowTLSPluginOption o;
    if (Error e = structure::ObfsDecoder().Decode(opt.PluginOpts, &o))
      return wrapf(e, "ss {} initialize shadow-tls-plugin error: {}", address, e);
    transport::shadowtls::ShadowTLSOption st;
    st.Password = o.Password;
    st.Host = o.Host;
    st.Fingerprint = o.Fingerprint;
    st.Certificate = o.Certificate;
    st.PrivateKey = o.PrivateKey;
    // The client fingerprint comes from the entry itself, not from the plug-in's map; restls takes
    // it from the same place.
    st.ClientFingerprint = opt.ClientFingerprint;
    st.SkipCertVerify = o.SkipCertVerify;
    st.Version = o.Version;
    st.ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h2", "http/1.1"};
    if (auto s = transport::shadowtls::CheckOption(st); !s)
      return wrapf(s.error(), "ss {} initialize shadow-tls-plugin error: {}", address, s.error());
    obfsMode = "shadow-tls";
    shadowTLSOption = std::move(st);
  } else if (opt.Plugin == "restls") {
    RestlsOption o;
    if (Error e = structure::ObfsDecoder().Decode(opt.PluginOpts, &o))
      return wrapf(e, "ss {} initialize restls-plugin error: {}", address, e);
    auto c = transport::restls::NewRestlsConfig(o.Host, o.Password, o.VersionHint, o.RestlsScript, opt.ClientFingerprint);
    if (!c.ok()) return wrapf(c.error(), "ss {} initialize restls-plugin error: {}", address, c.error());
    obfsMode = "restls";
    restlsConfig = std::move(*c);
  } else if (opt.Plugin == "kcptun") {
    // This plug-in name fails the entry, while an unknown name in the next branch only logs a
    // warning and leaves obfsMode empty.
    return errorf("ss {} initialize {}-plugin error: {}", address, opt.Plugin, ss::NotInThisBuild(opt.Plugin));
  } else if (!opt.Plugin.empty()) {
    log::Warnln("[ShadowSocks] {}: unknown plugin {}: the entry goes without one", opt.Name, opt.Plugin);
  }

  // 0 means the version was not given and becomes 1. The check runs even with UDP over TCP off, so
  // a version of 3 fails the entry either way.
  if (opt.UDPOverTCPVersion == 0) opt.UDPOverTCPVersion = 1;
  if (opt.UDPOverTCPVersion != 1 && opt.UDPOverTCPVersion != 2)
    return errorf("ss {} unknown udp over tcp protocol version: {}", address, opt.UDPOverTCPVersion);

  BaseOption base =
      ServerBaseOption(opt.Name, opt.Server, opt.Port, AdapterType::Shadowsocks, std::move(providerName), opt.UDP, opt.Basic);
  // opt is copied, not moved, because opt.Basic is still needed for the dialer. The copy holds the
  // normalized UDP over TCP version.
  auto s = std::make_shared<ShadowSocks>(std::move(base), opt);
  s->method_ = *method;
  s->obfsMode_ = std::move(obfsMode);
  s->obfsOption_ = std::move(obfsOption);
  s->v2rayOption_ = std::move(v2rayOption);
  s->gostOption_ = std::move(gostOption);
  s->shadowTLSOption_ = std::move(shadowTLSOption);
  s->restlsConfig_ = std::move(restlsConfig);
  // The dialer is built from the adapter's own dial options, so it can be made only once the
  // object exists.
  s->SetDialer(opt.Basic.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace krav::adapter::outbound
