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

namespace krav::adapter::outbound {

namespace vless = transport::vless;
namespace vmess = transport::vmess;

Vless::Vless(BaseOption base, VlessOption option) : Base(std::move(base)), option_(std::move(option)) {}

vless::DstAddr parseVlessAddr(const Metadata& metadata, bool xudp) {
  vless::DstAddr d;
  d.UDP = metadata.NetWork == NetWork::UDP;
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    d.AddrType = vless::kAtypDomainName;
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
  d.Mux = d.UDP && xudp;
  return d;
}

awaitable<Result<StreamConnPtr>> Vless::dialContext(ContextPtr ctx) {
  if (gunClient_) co_return StreamConnPtr(gunClient_->Dial());
  co_return co_await dialer->DialContext(ctx, "tcp", addr);
}

awaitable<Result<StreamConnPtr>> Vless::StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) {
  auto done = net::SetupContextForConn(ctx, c);
  Error err;
  StreamConnPtr out;
  auto layered = co_await StreamTransport(ctx, c, stream_);
  if (!layered.ok()) {
    err = layered.error();
  } else {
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
      if (option_.PacketAddr) {
        target.Host = std::string(vmess::kPacketAddrDomain);
        target.DstIP = IpAddr();
        target.DstPort = vmess::kPacketAddrPort;
      } else {
        // The request names the resolved IP, never the host.
        target.Host.clear();
      }
    }
    auto made = vless::NewConn(*layered, client_, parseVlessAddr(target, option_.XUDP));
    if (!made.ok())
      err = made.error();
    else
      out = *made;
  }
  co_await done(&err);
  if (err) co_return err;
  co_return out;
}

awaitable<Result<ConnPtr>> Vless::DialContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  LayerFunc layer = [this, ctx, m](StreamConnPtr c) { return StreamConnContext(ctx, std::move(c), m); };
  auto s = co_await dialLayered(addr, dialContext(ctx), std::move(layer));
  if (!s.ok()) co_return s.error();
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Vless::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  LayerFunc layer = [this, ctx, m](StreamConnPtr c) { return StreamConnContext(ctx, std::move(c), m); };
  auto s = co_await dialLayered(addr, dialContext(ctx), std::move(layer));
  if (!s.ok()) co_return s.error();
  AddrPtr remote = m.UDPAddr();
  DatagramConnPtr pc;
  if (option_.XUDP) {
    std::array<uint8_t, 8> id{};
    if (m.SourceValid()) id = utils::GlobalID(m.SourceAddress());
    pc = std::make_shared<vmess::XUDPConn>(*s, remote, id);
  } else if (option_.PacketAddr) {
    pc = std::make_shared<vmess::PacketAddrConn>(std::make_shared<vless::PacketConn>(*s, remote));
  } else {
    pc = std::make_shared<vless::PacketConn>(*s, remote);
  }
  DatagramConnPtr safe = net::packet::NewThreadSafePacketConn(pc);
  co_return PacketConnPtr(newPacketConn(safe, std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Vless::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Vless::Close() {
  if (gunClient_) return gunClient_->Close();
  return Error();
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option, std::string providerName) {
  VlessOption opt = option;
  std::optional<vless::Addons> addons;
  if (opt.Flow.size() >= 16) {
    std::string flow = opt.Flow.substr(0, 16);
    if (flow != vless::kXRV) return errorf("unsupported xtls flow type: {}", flow);
    addons = vless::Addons{flow, {}};
  }

  if (opt.PacketEncoding == "packetaddr" || opt.PacketEncoding == "packet") {
    opt.PacketAddr = true;
    opt.XUDP = false;
  } else if (!opt.PacketAddr) {
    opt.XUDP = true;
  }
  if (opt.XUDP) opt.PacketAddr = false;

  auto encryption = vless::encryption::NewClient(opt.Encryption);
  if (!encryption.ok()) return encryption.error();
  if (opt.Network == "xhttp") return Error::New("xhttp is not part of this build");

  BaseOption base =
      ServerBaseOption(opt.Name, opt.Server, opt.Port, AdapterType::Vless, std::move(providerName), opt.UDP, opt.Basic);
  base.XUDP = opt.XUDP;
  auto v = std::make_shared<Vless>(std::move(base), opt);
  v->client_.uuid = utils::UUIDMap(opt.UUID).bytes;
  v->client_.addons = addons;
  v->encryption_ = *encryption;
  v->SetDialer(opt.Basic.NewDialer(v->DialOptions()));

  auto reality = opt.RealityOpts.Parse();
  if (!reality.ok()) return reality.error();
  auto ech = opt.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();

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

  // The UUID is the only credential: a server left unauthenticated can
  // take it from the first request.
  if (!v->encryption_ && opt.TLS && opt.SkipCertVerify && opt.Fingerprint.empty() && !reality.value())
    log::Warnln("[VLESS] {}: skip-cert-verify without fingerprint: the server is not authenticated and anyone in "
                "the path can take the UUID",
                opt.Name);
  return v;
}

}  // namespace krav::adapter::outbound
