/*
 * Turns a proxy entry into a VLESS adapter and opens TCP and UDP flows through it. NewVless
 * settles the options and fills the request client, the dialer, the stream settings and, for
 * "grpc" or "xhttp", a shared carrier client; the flow methods then read that state. For each flow
 * dialContext supplies the carrier, and StreamConnContext adds the transport, the optional
 * encryption and the VLESS request, in that order. A UDP flow resolves its destination first and
 * ends in a packet wrapper chosen by the option flags. The xhttp helpers give uploads and
 * downloads their own dial and TLS hooks.
 */
#include "adapter/outbound/vless.hpp"

#include "adapter/outbound/util.hpp"
#include "common/log/log.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/uuid.hpp"
#include "net/conn/handshake.hpp"
#include "net/packet/packet.hpp"
#include "transport/vless/encryption/settings.hpp"
#include "transport/vmess/packetaddr.hpp"
#include "transport/vmess/xudp.hpp"
#include "transport/quic/dial.hpp"
#include "transport/xhttp/transport.hpp"

namespace krav::adapter::outbound {

namespace vless = transport::vless;
namespace vmess = transport::vmess;
namespace xhttp = transport::xhttp;

namespace {

// The hooks of an XHTTP transport are plain functions called from
// non-coroutine lambdas: what they need is copied into their frames.
awaitable<Result<StreamConnPtr>> xhttpDialRaw(std::shared_ptr<::krav::Dialer> dialer, std::string address,
                                              ContextPtr ctx) {
  co_return co_await dialer->DialContext(ctx, "tcp", address);
}

// Without TLS the connection goes back untouched, so one hook serves plain and TLS servers. The
// XHTTP transport decides h2, which only shapes the TLS settings here.
awaitable<Result<StreamConnPtr>> xhttpTLSStep(StreamSettings s, ContextPtr ctx, StreamConnPtr c, bool h2) {
  if (!s.TLS) co_return c;
  auto settings = StreamTLSSettings(s, h2);
  co_return co_await transport::tls::StreamTLSConn(ctx, c, settings);
}

// The HTTP/3 dial of one side: QUIC with TLS of s (ALPN "h3"), 0-RTT on
// resumption, through the adapter's dialer.
awaitable<Result<transport::quic::ConnPtr>> xhttpDialQuic(std::shared_ptr<::krav::Dialer> dialer,
                                                          std::function<component::dialer::Options()> dialOptions,
                                                          StreamSettings s,
                                                          std::shared_ptr<transport::quic::SessionStore> sessions,
                                                          ContextPtr ctx, transport::quic::Config cfg) {
  // Both refusals come before any setting is built or packet sent, so a wrong entry fails with its
  // own reason instead of a handshake error.
  if (!s.TLS) co_return Error::New("xhttp HTTP/3 requires TLS");
  if (s.Reality) co_return Error::New("xhttp HTTP/3 does not support reality");
  auto settings = StreamTLSSettings(s, false);
  // Replaces whatever ALPN list the stream settings gave: a configured "h2" has no say in the QUIC
  // handshake.
  settings.NextProtos = {"h3"};
  // QUIC runs on TLS 1.3 or later, so the version floor is set on the converted config, once the
  // conversion is known to have succeeded.
  auto std = settings.ToStdConfig();
  if (!std.ok()) co_return std.error();
  (*std)->MinVersion = component::tls::VersionTLS13;
  // An enabled ECH reaches the QUIC layer, which refuses it clearly.
  cfg.ECH = s.ECH != nullptr;
  cfg.Sessions = std::move(sessions);
  component::dialer::Options options;
  // Asked anew at every dial, so options that changed since the client was built take effect; an
  // empty function leaves the defaults.
  if (dialOptions) options = dialOptions();
  auto d = co_await transport::quic::DialQuic(ctx, s.Address, std::move(options), dialer, *std, cfg, true);
  if (!d.ok()) co_return d.error();
  co_return d->Conn;
}

// One side's transports (uploads, or downloads with download-settings):
// the raw dial to s.Address and the TLS step of s, or QUIC with s's TLS.
xhttp::TransportMaker xhttpMaker(std::shared_ptr<::krav::Dialer> dialer,
                                 std::function<component::dialer::Options()> dialOptions, const StreamSettings& s,
                                 std::chrono::seconds keepAlive) {
  // The hooks capture copies because s belongs to the caller: for the download side it is a local
  // of newXHTTPClient, gone long before the first dial.
  xhttp::DialRawFunc dial = [dialer, address = s.Address](ContextPtr ctx) { return xhttpDialRaw(dialer, address, ctx); };
  xhttp::WrapTLSFunc tls = [s](ContextPtr ctx, StreamConnPtr c, bool h2) { return xhttpTLSStep(s, ctx, c, h2); };
  // Created once per maker, outside the returned lambda, so that a later transport of the same
  // side can resume sessions of an earlier one. Uploads and downloads get separate stores.
  auto sessions = std::make_shared<transport::quic::SessionStore>();
  xhttp::DialQUICFunc quicDial = [dialer, dialOptions, s, sessions](ContextPtr ctx, transport::quic::Config cfg) {
    return xhttpDialQuic(dialer, dialOptions, s, sessions, ctx, cfg);
  };
  std::vector<std::string> alpn = s.ALPN;
  return [dial, tls, quicDial, alpn, keepAlive] { return xhttp::NewTransport(dial, tls, quicDial, alpn, keepAlive); };
}

// The values are matched by position, so their order has to follow the fields of ReuseConfig.
// HKeepAlivePeriod is not among them; callers pass it to xhttpMaker as a duration.
xhttp::ReuseConfig xhttpReuse(const XHTTPReuseSettings& r) {
  return {r.MaxConcurrency, r.MaxConnections, r.CMaxReuseTimes, r.HMaxRequestTimes, r.HMaxReusableSecs};
}

// Tests for presence, not for content: with a main TLS of true, an absent override gives true and
// a present false gives false.
template <class T>
T xhttpOrMain(const std::optional<T>& v, const T& main) {
  return v ? *v : main;
}

}  // namespace

// Builds the shared config and the upload side from the main entry, then, if download-settings
// exist, a second config and maker that start as copies of the main ones and take the overrides.
static Result<xhttp::ClientPtr> newXHTTPClient(const VlessOption& opt, std::shared_ptr<::krav::Dialer> dialer,
                                               std::function<component::dialer::Options()> dialOptions,
                                               const StreamSettings& s) {
  const XHTTPOptions& xo = opt.XHTTPOpts;
  auto cfg = std::make_shared<xhttp::Config>();
  // The first non-empty of three wins: the xhttp host, the TLS server name, the server itself.
  cfg->Host = !xo.Host.empty() ? xo.Host : !opt.ServerName.empty() ? opt.ServerName : opt.Server;
  cfg->Path = xo.Path;
  cfg->Mode = xo.Mode;
  cfg->Headers = xo.Headers;
  cfg->NoGRPCHeader = xo.NoGRPCHeader;
  cfg->XPaddingBytes = xo.XPaddingBytes;
  cfg->XPaddingObfsMode = xo.XPaddingObfsMode;
  cfg->XPaddingKey = xo.XPaddingKey;
  cfg->XPaddingHeader = xo.XPaddingHeader;
  cfg->XPaddingPlacement = xo.XPaddingPlacement;
  cfg->XPaddingMethod = xo.XPaddingMethod;
  cfg->UplinkHTTPMethod = xo.UplinkHTTPMethod;
  cfg->SessionPlacement = xo.SessionPlacement;
  cfg->SessionKey = xo.SessionKey;
  cfg->SeqPlacement = xo.SeqPlacement;
  cfg->SeqKey = xo.SeqKey;
  cfg->UplinkDataPlacement = xo.UplinkDataPlacement;
  cfg->UplinkDataKey = xo.UplinkDataKey;
  cfg->UplinkChunkSize = xo.UplinkChunkSize;
  cfg->ScMaxEachPostBytes = xo.ScMaxEachPostBytes;
  cfg->ScMinPostsIntervalMs = xo.ScMinPostsIntervalMs;
  // Stays zero without reuse-settings, and is also the download side's value unless that side has
  // its own block.
  std::chrono::seconds keepAlive{0};
  if (xo.ReuseSettings) {
    cfg->ReuseConfig = xhttpReuse(*xo.ReuseSettings);
    keepAlive = std::chrono::seconds(xo.ReuseSettings->HKeepAlivePeriod);
  }
  xhttp::TransportMaker upload = xhttpMaker(dialer, dialOptions, s, keepAlive);
  xhttp::TransportMaker download;

  if (xo.DownloadSettings) {
    const XHTTPDownloadSettings& ds = *xo.DownloadSettings;
    // The "stream-one" mode carries both directions in one exchange, which leaves no separate
    // download for a second server to take.
    if (xo.Mode == "stream-one") return Error::New("xhttp mode \"stream-one\" cannot be used with download-settings");
    // Starting from the upload settings lets fields without an override line below, and absent ECH
    // or REALITY blocks, carry over.
    StreamSettings d = s;
    const std::string server = xhttpOrMain(ds.Server, opt.Server);
    const int port = xhttpOrMain(ds.Port, opt.Port);
    // Server and port fall back separately: a block with only port 8443 yields the main server
    // joined with 8443.
    d.Address = JoinHostPort(server, static_cast<uint16_t>(port));
    d.TLS = xhttpOrMain(ds.TLS, opt.TLS);
    d.ALPN = xhttpOrMain(ds.ALPN, opt.ALPN);
    d.SkipCertVerify = xhttpOrMain(ds.SkipCertVerify, opt.SkipCertVerify);
    d.Fingerprint = xhttpOrMain(ds.Fingerprint, opt.Fingerprint);
    d.Certificate = xhttpOrMain(ds.Certificate, opt.Certificate);
    d.PrivateKey = xhttpOrMain(ds.PrivateKey, opt.PrivateKey);
    d.ServerName = xhttpOrMain(ds.ServerName, opt.ServerName);
    d.ClientFingerprint = xhttpOrMain(ds.ClientFingerprint, opt.ClientFingerprint);
    // A present block replaces the inherited ECH by its own parse result; the two are not merged.
    // REALITY below works the same way.
    if (ds.ECHOpts) {
      auto ech = ds.ECHOpts->Parse();
      if (!ech.ok()) return ech.error();
      d.ECH = *ech;
    }
    if (ds.RealityOpts) {
      auto reality = ds.RealityOpts->Parse();
      if (!reality.ok()) return reality.error();
      d.Reality = *reality;
    }
    // Copied before DownloadConfig is set, so the download config inherits mode, padding and
    // placement without pointing at a download config of its own.
    auto dcfg = std::make_shared<xhttp::Config>(*cfg);
    // The host is chosen afresh because the copied one may name the main server. If only the
    // download server is overridden and neither a host nor a server name is set, the result is the
    // download server. An empty override counts as absent here.
    if (ds.Host && !ds.Host->empty()) dcfg->Host = *ds.Host;
    else if (!xo.Host.empty()) dcfg->Host = xo.Host;
    else if (!d.ServerName.empty()) dcfg->Host = d.ServerName;
    else dcfg->Host = server;
    // Unlike the host, a path or header map that is present but empty does replace the main one.
    dcfg->Path = xhttpOrMain(ds.Path, xo.Path);
    dcfg->Headers = xhttpOrMain(ds.Headers, xo.Headers);
    // A download reuse block is taken whole: a limit missing from it becomes empty, and a missing
    // keep-alive becomes 0, instead of falling back to the main block.
    std::chrono::seconds downKeepAlive = keepAlive;
    if (ds.ReuseSettings) {
      dcfg->ReuseConfig = xhttpReuse(*ds.ReuseSettings);
      downKeepAlive = std::chrono::seconds(ds.ReuseSettings->HKeepAlivePeriod);
    }
    cfg->DownloadConfig = dcfg;
    download = xhttpMaker(dialer, dialOptions, d, downKeepAlive);
  }
  // Without download-settings the download maker is an empty function. The last argument reflects
  // the REALITY state of the upload side alone.
  return xhttp::Client::New(cfg, upload, download, s.Reality.has_value());
}

// Stores the options and nothing more; the request client, dialer and stream settings stay at
// their defaults until NewVless fills them.
Vless::Vless(BaseOption base, VlessOption option) : Base(std::move(base)), option_(std::move(option)) {}

vless::DstAddr parseVlessAddr(const Metadata& metadata, bool xudp) {
  vless::DstAddr d;
  d.UDP = metadata.NetWork == NetWork::UDP;
  // A host wins over an IP. With neither, the record is a domain of length 0, so the As4 and As16
  // branches below see valid addresses only.
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    d.AddrType = vless::kAtypDomainName;
    // The length prefix is one byte, so the name is cut to fit: 300 characters become a length
    // byte of 255 followed by the first 255.
    std::string host = metadata.Host.substr(0, 255);
    d.Addr.push_back(uint8_t(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (metadata.DstIP.Is4()) {
    d.AddrType = vless::kAtypIPv4;
    auto b = metadata.DstIP.As4();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = vless::kAtypIPv6;
    auto b = metadata.DstIP.As16();
    d.Addr.assign(b.begin(), b.end());
  }
  d.Port = metadata.DstPort;
  // Needs both conditions, so a TCP flow keeps Mux off even when the adapter uses XUDP.
  d.Mux = d.UDP && xudp;
  return d;
}

// Yields the carrier before any VLESS layer. NewVless sets at most one of the two clients, since
// Network matches one name; both reuse their own transports, while the last line opens a new TCP
// connection per flow.
awaitable<Result<StreamConnPtr>> Vless::dialContext(ContextPtr ctx) {
  if (gunClient_) co_return StreamConnPtr(gunClient_->Dial());
  if (xhttpClient_) co_return co_await xhttpClient_->Dial(ctx);
  co_return co_await dialer->DialContext(ctx, "tcp", addr);
}

awaitable<Result<StreamConnPtr>> Vless::StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) {
  // Ties ctx to the connection until done is awaited. That has to happen on failures too, which is
  // why errors below are collected in err instead of returning early.
  auto done = net::SetupContextForConn(ctx, c);
  Error err;
  StreamConnPtr out;
  // The XHTTP carrier already is the stream to speak VLESS on.
  Result<StreamConnPtr> layered = c;
  if (!xhttpClient_) layered = co_await StreamTransport(ctx, c, stream_);
  if (!layered.ok()) {
    err = layered.error();
  } else {
    // Sits between transport and request, so the VLESS header itself already travels through the
    // encrypted stream.
    if (encryption_) {
      auto secured = co_await encryption_->Handshake(*layered);
      if (!secured.ok())
        err = secured.error();
      else
        *layered = *secured;
    }
  }
  if (!err) {
    Metadata target = metadata;
    if (metadata.NetWork == NetWork::UDP) {
      // The request names a fixed marker domain and port, while the real destinations are carried
      // with the packets by the PacketAddrConn that ListenPacketContext puts on top.
      if (option_.PacketAddr) {
        target.Host = std::string(vmess::kPacketAddrDomain);
        target.DstIP = IpAddr();
        target.DstPort = vmess::kPacketAddrPort;
      } else {
        // The request names the resolved IP, never the host.
        target.Host.clear();
      }
    }
    // parseVlessAddr prefers a host, so the marker goes out as a domain, while a UDP target whose
    // host was cleared goes out as its IP.
    auto made = vless::NewConn(*layered, client_, parseVlessAddr(target, option_.XUDP));
    if (!made.ok())
      err = made.error();
    else
      out = *made;
  }
  // done receives a pointer to err, so err is judged after it: an error left there discards a
  // stream that was already built.
  co_await done(&err);
  if (err) co_return err;
  co_return out;
}

awaitable<Result<ConnPtr>> Vless::DialContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  // StreamConnContext takes the metadata by reference, here the copy inside the lambda, so the
  // lambda object must live until that coroutine has finished.
  LayerFunc layer = [this, ctx, m](StreamConnPtr c) { return StreamConnContext(ctx, std::move(c), m); };
  auto s = co_await dialLayered(addr, dialContext(ctx), std::move(layer));
  if (!s.ok()) co_return s.error();
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Vless::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  // Must run before the layer copies m: StreamConnContext drops the host of a UDP target and
  // relies on the IP found here.
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  LayerFunc layer = [this, ctx, m](StreamConnPtr c) { return StreamConnContext(ctx, std::move(c), m); };
  auto s = co_await dialLayered(addr, dialContext(ctx), std::move(layer));
  if (!s.ok()) co_return s.error();
  AddrPtr remote = m.UDPAddr();
  DatagramConnPtr pc;
  if (option_.XUDP) {
    std::array<uint8_t, 8> id{};
    // Without a valid source address the id stays eight zero bytes.
    if (m.SourceValid()) id = utils::GlobalID(m.SourceAddress());
    pc = std::make_shared<vmess::XUDPConn>(*s, remote, id);
  } else if (option_.PacketAddr) {
    // Two levels: the inner connection frames packets on the VLESS stream, the outer one adds an
    // address to each of them.
    pc = std::make_shared<vmess::PacketAddrConn>(std::make_shared<vless::PacketConn>(*s, remote));
  } else {
    pc = std::make_shared<vless::PacketConn>(*s, remote);
  }
  DatagramConnPtr safe = net::packet::NewThreadSafePacketConn(pc);
  // shared_from_this requires that a shared_ptr already owns the adapter, as it does when NewVless
  // made it.
  co_return PacketConnPtr(newPacketConn(safe, std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Vless::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Closes both carriers even if the first fails, and reports the first error. With neither present
// the result is an empty error.
Error Vless::Close() {
  Error e;
  if (gunClient_) e = gunClient_->Close();
  if (xhttpClient_) {
    Error x = xhttpClient_->Close();
    if (!e) e = x;
  }
  return e;
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option, std::string providerName) {
  VlessOption opt = option;
  std::optional<vless::Addons> addons;
  // Only the first 16 characters are compared, so a longer value is judged by its prefix. A
  // shorter one, such as the empty default, leaves the addons unset.
  if (opt.Flow.size() >= 16) {
    std::string flow = opt.Flow.substr(0, 16);
    if (flow != vless::kXRV) return errorf("unsupported xtls flow type: {}", flow);
    addons = vless::Addons{flow, {}};
  }

  // After these steps exactly one of XUDP and PacketAddr is set. With nothing configured, XUDP is
  // chosen; "packetaddr" overrides an explicit XUDP; if both flags are set without an encoding,
  // XUDP wins.
  if (opt.PacketEncoding == "packetaddr" || opt.PacketEncoding == "packet") {
    opt.PacketAddr = true;
    opt.XUDP = false;
  } else if (!opt.PacketAddr) {
    opt.XUDP = true;
  }
  if (opt.XUDP) opt.PacketAddr = false;

  // Success may still carry a null instance, meaning no encryption; StreamConnContext then skips
  // that handshake.
  auto encryption = vless::encryption::NewClient(opt.Encryption);
  if (!encryption.ok()) return encryption.error();

  BaseOption base =
      ServerBaseOption(opt.Name, opt.Server, opt.Port, AdapterType::Vless, std::move(providerName), opt.UDP, opt.Basic);
  base.XUDP = opt.XUDP;
  auto v = std::make_shared<Vless>(std::move(base), opt);
  v->client_.uuid = utils::UUIDMap(opt.UUID).bytes;
  v->client_.addons = addons;
  v->encryption_ = *encryption;
  // Follows construction because the dialer is made from the adapter's own options, and precedes
  // the gRPC and XHTTP clients because they take it from GetDialer.
  v->SetDialer(opt.Basic.NewDialer(v->DialOptions()));

  auto reality = opt.RealityOpts.Parse();
  if (!reality.ok()) return reality.error();
  auto ech = opt.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();

  // A reference into the adapter, so these assignments fill stream_ itself. They must all come
  // before the carrier clients below, which are built from s.
  StreamSettings& s = v->stream_;
  s.Network = opt.Network;
  s.Address = v->Addr();
  s.TLS = opt.TLS;
  s.ALPN = opt.ALPN;
  s.SkipCertVerify = opt.SkipCertVerify;
  s.Fingerprint = opt.Fingerprint;
  s.Certificate = opt.Certificate;
  s.PrivateKey = opt.PrivateKey;
  s.ServerName = opt.ServerName;
  s.ClientFingerprint = opt.ClientFingerprint;
  s.WS = opt.WSOpts;
  s.HTTP = opt.HTTPOpts;
  s.H2 = opt.HTTP2Opts;
  s.ECH = *ech;
  s.Reality = *reality;
  s.RandomWSHost = true;
  if (opt.Network == "h2" && s.H2.Host.empty()) s.H2.Host = {kDefaultH2Host};
  if (opt.Network == "grpc") v->gunClient_ = NewStreamGunClient(v->GetDialer(), s, opt.GrpcOpts);
  if (opt.Network == "xhttp") {
    // Asked at each QUIC dial; the adapter outlives its client.
    std::weak_ptr<Vless> weak = v;
    // The adapter owns the XHTTP client, whose makers hold this lambda. A shared pointer here
    // would close that circle and neither would be freed; once the adapter is gone, default
    // options are returned.
    auto dialOptions = [weak] {
      auto self = weak.lock();
      return self ? self->DialOptions() : component::dialer::Options{};
    };
    auto x = newXHTTPClient(opt, v->GetDialer(), dialOptions, s);
    if (!x.ok()) return x.error();
    v->xhttpClient_ = *x;
  }

  // The UUID is the only credential: a server left unauthenticated can
  // take it from the first request.
  if (!v->encryption_ && opt.TLS && opt.SkipCertVerify && opt.Fingerprint.empty() && !reality.value())
    log::Warnln("[VLESS] {}: skip-cert-verify without fingerprint: the server is not authenticated and anyone in "
                "the path can take the UUID",
                opt.Name);
  return v;
}

}  // namespace krav::adapter::outbound
