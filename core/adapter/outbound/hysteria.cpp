/*
 * Turns one hysteria `proxies` entry into a working adapter, and carries TCP streams and UDP
 * packets over one shared client. NewHysteria checks the options, fills settings_, then builds the
 * client last from copies of them. Each call hands the client a fresh packetDialer holding that
 * call's context, so a QUIC connection the client has to open gets its socket and its name lookup
 * through this adapter's dialer. UDP sessions come back wrapped as HyPacketConn, which converts
 * between the client's text addresses and AddrPtr.
 */
#include "adapter/outbound/hysteria.hpp"

#include "adapter/outbound/util.hpp"
#include "common/structure/text.hpp"
#include "common/utils/bps.hpp"
#include "net/packet/packet.hpp"
#include "transport/quic/congestion_bridge.hpp"

namespace krav::adapter::outbound {

namespace hy = transport::hysteria;
namespace quic = transport::quic;

namespace {

// Each initial window is a tenth of its maximum, rounded down: 1572864 of 15728640 (15 MiB) for a
// stream, 6710886 of 67108864 (64 MiB) for the connection. They apply only where the option is
// zero or negative.
constexpr uint64_t kHyStreamWindow = 1572864, kHyMaxStreamWindow = 15728640;
constexpr uint64_t kHyConnWindow = 6710886, kHyMaxConnWindow = 67108864;

// The adapter's dialer for one call: sockets and names under the call's
// context, QUIC dials under none of their own.
class HyCallDialer final : public hy::PacketDialer {
 public:
  HyCallDialer(ContextPtr ctx, std::shared_ptr<Dialer> dialer, DNSPrefer pref, std::shared_ptr<component::ech::Config> ech)
      : ctx_(std::move(ctx)), dialer_(std::move(dialer)), pref_(pref), ech_(std::move(ech)) {}
  // The client outlives the call that triggers a dial, so the call's own context is not offered
  // here: its cancellation must not end a connection other calls share.
  ContextPtr Context() override { return Context::Background(); }
  awaitable<Result<DatagramConnPtr>> ListenPacket(AddrPtr remote) override {
    // A null remote and an address without an IP and port both end as nullopt, so one check covers
    // them.
    auto ap = remote ? remote->GetAddrPort() : std::nullopt;
    if (!ap) co_return errorf("hysteria: no address to reach");
    auto pc = co_await dialer_->ListenPacket(ctx_, "udp", "", *ap);
    if (!pc.ok()) co_return pc.error();
    co_return DatagramConnPtr(*pc);
  }
  awaitable<Result<AddrPtr>> RemoteAddr(std::string hostport) override {
    auto a = co_await resolveUDPAddr(ctx_, "udp", hostport, pref_);
    if (!a.ok()) co_return a.error();
    co_return AddrPtr(*a);
  }

 private:
  ContextPtr ctx_;
  std::shared_ptr<Dialer> dialer_;
  DNSPrefer pref_;
  std::shared_ptr<component::ech::Config> ech_;
};

// The client's association as a packet connection: addresses as text.
class HyPacketConn final : public DatagramConn {
 public:
  explicit HyPacketConn(hy::UDPConnPtr u) : u_(std::move(u)) {}
  ~HyPacketConn() override { (void)u_->Close(); }
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    // The read runs under no caller's context; cancelling the context that opened the association
    // does not reach it from here.
    auto p = co_await u_->ReadFrom(Context::Background());
    if (!p.ok()) co_return p.error();
    // Datagram rule: a packet larger than the buffer is cut and the rest is lost. A 1400-byte
    // packet read into 1000 bytes gives n = 1000, and the next read starts on the next packet.
    size_t n = std::min(b.size(), p->Data.size());
    std::copy_n(p->Data.begin(), n, b.begin());
    AddrPtr from;
    // An address that does not parse still delivers the data, with a null `from`; callers must
    // check it before use. A domain name stays a SocksAddr, since UdpAddr holds an IP.
    if (auto a = SocksAddr::Parse(p->Address); a.ok()) {
      if (a->IsIp())
        from = std::make_shared<UdpAddr>(a->Ip(), a->Port());
      else
        from = std::make_shared<SocksAddr>(*a);
    }
    co_return std::pair(n, from);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    if (!to) co_return errorf("hysteria: no destination");
    if (Error e = u_->WriteTo(b, to->String())) co_return e;
    co_return b.size();
  }
  Error Close() override { return u_->Close(); }
  AddrPtr LocalAddr() const override { return u_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return u_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return u_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return u_->SetWriteDeadline(t); }

 private:
  hy::UDPConnPtr u_;
};

}  // namespace

// Zero from StringToBps counts as a failure. NewHysteria calls this even when up-speed and
// down-speed are set, so both texts must parse although the numbers then override them.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t up = utils::StringToBps(Up);
  if (up == 0) return errorf("invaild upload speed: {}", Up);
  uint64_t down = utils::StringToBps(Down);
  if (down == 0) return errorf("invaild download speed: {}", Down);
  return std::pair{up, down};
}

Hysteria::Hysteria(BaseOption base, HysteriaOption option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria::~Hysteria() {
  // client_ is still null when NewHysteria gives up early and drops the half-built adapter.
  if (client_) (void)client_->Close();
}

hy::PacketDialerPtr Hysteria::packetDialer(ContextPtr ctx) {
  return std::make_shared<HyCallDialer>(std::move(ctx), GetDialer(), option_.Basic.IPVersion, ech_);
}

awaitable<Result<ConnPtr>> Hysteria::DialContext(ContextPtr ctx, const Metadata& metadata) {
  // A host name wins over the IP, which leaves its resolution to the far side. With neither, the
  // text "<nil>" is sent as the host.
  std::string host = !metadata.Host.empty()     ? metadata.Host
                     : metadata.DstIP.IsValid() ? metadata.DstIP.String()
                                                : std::string("<nil>");
  auto s = co_await client_->DialTCP(host, metadata.DstPort, packetDialer(ctx));
  if (!s.ok()) co_return s.error();
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Hysteria::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // ResolveUDP gets a copy because the caller's metadata is const.
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto u = co_await client_->DialUDP(packetDialer(ctx));
  if (!u.ok()) co_return u.error();
  auto pc = std::make_shared<HyPacketConn>(*u);
  co_return PacketConnPtr(newPacketConn(net::packet::NewThreadSafePacketConn(pc),
                                        std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Hysteria::Close() { return client_ ? client_->Close() : Error{}; }

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option, std::string providerName) {
  // The hop task needs a positive interval: a negative one is refused here.
  if (option.HopInterval < 0) return errorf("invalid hop-interval: {}", option.HopInterval);
  auto speed = option.Speed();
  if (!speed.ok()) return speed.error();

  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::Hysteria,
                                     std::move(providerName), true, option.Basic);
  // Must come before the move into the constructor below.
  base.TFO = option.FastOpen;
  auto a = std::make_shared<Hysteria>(std::move(base), option);
  a->SetDialer(option.Basic.NewDialer(a->DialOptions()));
  auto& s = a->settings_;
  s.Address = JoinHostPort(option.Server, std::to_string(option.Port));

  auto tls = proxyTLSConfig({option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify,
                             option.Fingerprint, option.Certificate, option.PrivateKey});
  if (!tls.ok()) return tls.error();
  (*tls)->MinVersion = 0x0304;
  (*tls)->NextProtos = option.ALPN.empty() ? std::vector<std::string>{hy::kAlpn} : option.ALPN;

  auto ech = option.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();
  a->ech_ = *ech;

  auto& d = s.Dial;
  d.Server = s.Address;
  d.Ports = option.Ports;
  d.Tls = *tls;
  // obfs-protocol wins over protocol, and "udp" stands in when both are empty.
  d.Protocol = option.ObfsProtocol.empty() ? option.Protocol : option.ObfsProtocol;
  if (d.Protocol.empty()) d.Protocol = "udp";
  d.HopInterval = std::chrono::seconds(option.HopInterval == 0 ? 10 : option.HopInterval);
  auto& q = d.Quic;
  // A positive option sets initial and maximum to the same number, leaving the window no room to
  // grow. Note the pairing: recv-window-conn drives the stream windows, recv-window the connection
  // windows.
  if (option.ReceiveWindowConn > 0) {
    q.InitialStreamWindow = q.MaxStreamWindow = uint64_t(option.ReceiveWindowConn);
  } else {
    q.InitialStreamWindow = kHyStreamWindow;
    q.MaxStreamWindow = kHyMaxStreamWindow;
  }
  if (option.ReceiveWindow > 0) {
    q.InitialConnWindow = q.MaxConnWindow = uint64_t(option.ReceiveWindow);
  } else {
    q.InitialConnWindow = kHyConnWindow;
    q.MaxConnWindow = kHyMaxConnWindow;
  }
  q.KeepAlivePeriod = std::chrono::seconds(10);
  q.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  q.MaxDatagramFrameSize = 1500;
  // An enabled ech-opts reaches the QUIC layer, which refuses it clearly.
  if (a->ech_) q.ECH = true;

  // auth wins over auth-str, and bad base64 fails the whole proxy rather than falling back to
  // auth-str.
  if (!option.Auth.empty()) {
    auto raw = structure::text::DecodeBase64(option.Auth);
    if (!raw.ok()) return raw.error();
    s.Auth.assign(raw->begin(), raw->end());
  } else {
    s.Auth = option.AuthString;
  }
  if (!option.Obfs.empty()) d.Obfs = std::make_shared<hy::XPlusObfuscator>(option.Obfs);

  // The numeric speeds are megabits: 1,000,000 / 8 = 125000, so up-speed 100 gives 12,500,000
  // bytes per second. The cast comes first because 20000 * 125000 would overflow a 32-bit int.
  s.SendBps = option.UpSpeed != 0 ? uint64_t(option.UpSpeed) * 125000 : speed->first;
  s.RecvBps = option.DownSpeed != 0 ? uint64_t(option.DownSpeed) * 125000 : speed->second;

  hy::ClientOptions co;
  co.SendBps = s.SendBps;
  co.RecvBps = s.RecvBps;
  co.Auth = s.Auth;
  co.FastOpen = option.FastOpen;
  co.Congestion = [](uint64_t bps) { return quic::NewBrutalController(int64_t(bps)); };
  auto dial = d;
  // The lambda owns its copy of the settings and holds no pointer to the adapter, so the client it
  // is stored in does not keep its owner alive. A coroutine lambda's captures live in the lambda
  // object, not in the frame: it must outlast a dial in progress.
  co.Dial = [dial](hy::PacketDialerPtr pd) -> awaitable<Result<quic::ConnPtr>> {
    co_return co_await hy::QUICDial(dial, pd);
  };
  auto client = hy::Client::New(std::move(co));
  if (!client.ok()) return client.error();
  a->client_ = *client;
  return a;
}

}  // namespace krav::adapter::outbound
