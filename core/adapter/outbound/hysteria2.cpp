#include "adapter/outbound/hysteria2.hpp"

#include "adapter/outbound/util.hpp"
#include "common/utils/bps.hpp"
#include "common/utils/ranges.hpp"
#include "net/packet/packet.hpp"
#include "transport/hysteria2/hop.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/quic/dial.hpp"

namespace krav::adapter::outbound {

namespace h2 = transport::hysteria2;
namespace quic = transport::quic;

namespace {

// One UDP session as a packet connection: addresses travel as text.
class SessionConn final : public DatagramConn {
 public:
  explicit SessionConn(h2::UdpSessionPtr s) : s_(std::move(s)) {}
  ~SessionConn() override { s_->Close(); }
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto p = co_await s_->Receive(Context::Background());
    if (!p.ok()) co_return p.error();
    // A packet longer than the buffer is truncated and its tail dropped with `p`; n is what was
    // copied, not the packet's full length.
    size_t n = std::min(b.size(), p->Data.size());
    std::copy_n(p->Data.begin(), n, b.begin());
    AddrPtr from;
    // When the sender's text does not parse, the packet is still returned with a null address, so
    // callers must test it.
    if (auto a = SocksAddr::Parse(p->Address); a.ok()) {
      if (a->IsIp())
        from = std::make_shared<UdpAddr>(a->Ip(), a->Port());
      else
        from = std::make_shared<SocksAddr>(*a);
    }
    co_return std::pair(n, from);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    if (!to) co_return errorf("hysteria2: no destination");
    if (Error e = s_->Send(b, to->String())) co_return e;
    co_return b.size();
  }
  Error Close() override {
    s_->Close();
    return {};
  }

 private:
  h2::UdpSessionPtr s_;
};

}  // namespace

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria2::~Hysteria2() {
  // The check covers an adapter dropped by an error in NewHysteria2, before it had a client.
  if (client_) (void)client_->CloseWithError("proxy removed");
}

// Reached through the client's Dial callback. `cfg` is this dial's own copy, so setting ECH on it
// leaves settings_.Quic as it was.
awaitable<Result<quic::ConnPtr>> Hysteria2::dialQuic(ContextPtr ctx, quic::Config cfg) {
  // An enabled ech-opts reaches the QUIC layer, which refuses it clearly.
  if (ech_) cfg.ECH = true;
  const auto& s = settings_;
  // With no packet wrapping and no hopping, DialQuic opens the socket itself. Any one of the three
  // settings sends the dial down the longer path.
  if (s.Salamander.empty() && s.Gecko.empty() && s.Ports.empty()) {
    auto d = co_await quic::DialQuic(ctx, s.Address, DialOptions(), GetDialer(), tls_, cfg, false);
    if (!d.ok()) co_return d.error();
    co_return d->Conn;
  }
  // Obfuscation or hopping: the socket is ours to wrap.
  if (cfg.ECH) co_return errorf("ech over QUIC is not part of this build");
  auto addr = co_await resolveUDPAddr(ctx, "udp", s.Address, option_.Basic.IPVersion);
  if (!addr.ok()) co_return addr.error();
  auto sap = (*addr)->GetAddrPort();
  if (!sap) co_return errorf("hysteria2: no address for {}", s.Address);
  AddrPort server = *sap;
  auto dialer = GetDialer();
  h2::PacketObfsPtr obfs;
  // NewHysteria2 fills at most one of the two passwords. With hopping alone both are empty and
  // obfs stays null.
  if (!s.Salamander.empty()) obfs = h2::NewSalamanderObfs(s.Salamander);
  if (!s.Gecko.empty()) obfs = h2::NewGeckoObfs(s.Gecko, s.GeckoSizes);
  // Captures by value because HopOptions keeps a copy of it as its way to open sockets. Those
  // sockets use this dial's context and server address.
  auto listen = [dialer, ctx, server]() -> awaitable<Result<DatagramConnPtr>> {
    co_return co_await dialer->ListenPacket(ctx, "udp", "", server);
  };
  DatagramConnPtr pc;
  if (!s.Ports.empty()) {
    h2::HopOptions h;
    h.Server = server.addr;
    h.Ports = s.Ports;
    h.MinInterval = s.HopInterval;
    h.MaxInterval = s.HopIntervalMax;
    h.Listen = listen;
    h.Obfs = obfs;
    auto hc = co_await h2::HopConn::New(h);
    if (!hc.ok()) co_return hc.error();
    pc = *hc;
  } else {
    auto u = co_await listen();
    if (!u.ok()) co_return u.error();
    pc = h2::NewObfsConn(*u, obfs);
  }
  // With hopping the first listed port names the remote, since server.port may be 0 then. Ports
  // 20000 to 20002 with no port set give a remote port of 20000.
  AddrPtr remote = std::make_shared<UdpAddr>(server.addr, s.Ports.empty() ? server.port : s.Ports[0]);
  co_return co_await quic::Conn::Dial(ctx, pc, remote, tls_, cfg);
}

awaitable<Result<ConnPtr>> Hysteria2::DialContext(ContextPtr ctx, const Metadata& metadata) {
  std::string host = !metadata.Host.empty()     ? metadata.Host
                     : metadata.DstIP.IsValid() ? metadata.DstIP.String()
                                                : std::string("<nil>");
  auto s = co_await client_->DialTCP(ctx, JoinHostPort(host, std::to_string(metadata.DstPort)));
  if (!s.ok()) co_return s.error();
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Hysteria2::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto s = co_await client_->ListenUDP(ctx);
  if (!s.ok()) co_return s.error();
  // A successful result may still hold a null session, which SessionConn would dereference.
  if (!*s) co_return errorf("packetConn is nil");
  auto pc = std::make_shared<SessionConn>(*s);
  // shared_from_this requires the adapter to be owned by a shared_ptr, as NewHysteria2 arranges
  // with make_shared.
  co_return PacketConnPtr(newPacketConn(net::packet::NewThreadSafePacketConn(pc),
                                        std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Hysteria2::Close() {
  if (!client_) return {};
  // Recorded before the client is closed; the destructor gives the same reason but does not record
  // it.
  lastClose_ = "proxy removed";
  return client_->CloseWithError("proxy removed");
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option, std::string providerName) {
  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::Hysteria2,
                                     std::move(providerName), true, option.Basic);
  auto a = std::make_shared<Hysteria2>(std::move(base), option);
  a->SetDialer(option.Basic.NewDialer(a->DialOptions()));
  auto& s = a->settings_;
  s.Address = JoinHostPort(option.Server, std::to_string(option.Port));

  // An empty obfs means none, and obfs-password is then ignored. Type names match exactly, and the
  // packet sizes are checked for gecko alone.
  if (!option.Obfs.empty()) {
    if (option.ObfsPassword.empty()) return errorf("missing obfs password");
    if (option.Obfs == "gecko") {
      auto sizes = h2::CheckGeckoSizes(option.ObfsMinPacketSize, option.ObfsMaxPacketSize);
      if (!sizes.ok()) return sizes.error();
      s.Gecko = option.ObfsPassword;
      s.GeckoSizes = *sizes;
    } else if (option.Obfs == "salamander") {
      s.Salamander = option.ObfsPassword;
    } else {
      return errorf("unknown obfs type: {}", option.Obfs);
    }
  }

  auto tls = proxyTLSConfig({option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify,
                             option.Fingerprint, option.Certificate, option.PrivateKey});
  if (!tls.ok()) return tls.error();
  a->tls_ = *tls;
  // 0x0304 is TLS 1.3, the lowest version QUIC allows.
  a->tls_->MinVersion = 0x0304;
  a->tls_->NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN;

  auto ech = option.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();
  a->ech_ = *ech;

  s.UdpMtu = option.UdpMTU > 0 ? size_t(option.UdpMTU) : h2::kDefaultUdpMtu;
  s.Quic = h2::ClientQuicConfig(option.InitialStreamReceiveWindow, option.MaxStreamReceiveWindow,
                                option.InitialConnectionReceiveWindow, option.MaxConnectionReceiveWindow);
  // Unlike the version 1 adapter, a zero speed is not refused here but handed to the client.
  s.SendBps = utils::StringToBps(option.Up);
  s.RecvBps = utils::StringToBps(option.Down);

  if (!option.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(option.Ports);
    if (!ranges.ok()) return ranges.error();
    // The counter is wider than a port on purpose: a uint16_t would wrap from 65535 to 0 and a
    // range ending at 65535 would never finish.
    for (const auto& r : *ranges)
      for (uint32_t p = r.Start(); p <= r.End(); ++p) s.Ports.push_back(uint16_t(p));
    if (!s.Ports.empty()) {
      auto iv = utils::NewUnsignedRange<uint16_t>(option.HopInterval);
      if (!iv.ok()) return iv.error();
      // A start of 0 becomes 30 seconds and 1 to 4 are raised to 5; the end is then lifted to at
      // least the start. So 10-20 stays 10 and 20, 3-4 becomes 5 and 5, and 0-20 becomes 30 and
      // 30.
      auto start = std::chrono::seconds(iv->Start() == 0 ? 30 : std::max<int>(iv->Start(), 5));
      s.HopInterval = start;
      s.HopIntervalMax = std::max(std::chrono::seconds(iv->End()), start);
    }
  }
  // Checked only after the ranges are expanded, because a port list makes port optional.
  if (option.Port == 0 && s.Ports.empty()) return errorf("invalid port");
  if (option.RealmOpts.Enable) {
    if (!s.Ports.empty()) return errorf("realm and port hopping are mutually exclusive");
    return errorf("hysteria2 realm: not part of this build");
  }

  h2::ClientOptions co;
  co.Password = option.Password;
  co.SendBps = s.SendBps;
  co.RecvBps = s.RecvBps;
  co.Quic = s.Quic;
  co.UdpMtu = s.UdpMtu;
  // The adapter owns the client and the client owns this callback. A shared_ptr here would close
  // the loop and neither would be freed.
  std::weak_ptr<Hysteria2> weak = a;
  co.Dial = [weak](ContextPtr ctx, quic::Config cfg) -> awaitable<Result<quic::ConnPtr>> {
    // The lock keeps the adapter alive until the dial ends; if it is already gone, the dial
    // reports closed.
    auto self = weak.lock();
    if (!self) co_return ErrClosed();
    co_return co_await self->dialQuic(ctx, cfg);
  };
  // Copied out of `option`, a reference that may be gone when the client calls UseBBR.
  int64_t cwnd = option.CWND;
  std::string profile = option.BBRProfile;
  co.UseBBR = [cwnd, profile](const quic::ConnPtr& c) { quic::SetCongestionController(*c, "bbr", cwnd, profile); };
  auto client = h2::Client::New(std::move(co));
  if (!client.ok()) return client.error();
  a->client_ = *client;
  return a;
}

}  // namespace krav::adapter::outbound
