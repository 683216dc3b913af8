#include "adapter/outbound/masque.hpp"

#include "adapter/outbound/util.hpp"
#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "dns/client.hpp"
#include "dns/name_server_parser.hpp"
#include "dns/resolver.hpp"
#include "net/stack/lwip_stack.hpp"
#include "transport/masque/cert.hpp"
#include "component/tls/client.hpp"
#include "transport/masque/h2.hpp"
#include "transport/masque/h3.hpp"
#include "transport/masque/request.hpp"
#include "transport/openvpn/data.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/quic/dial.hpp"

namespace krav::adapter::outbound {

namespace dialer = component::dialer;
namespace masque = transport::masque;
namespace quic = transport::quic;

namespace {

constexpr int kMasqueDefaultMTU = 1280;
// Packets from the stack waiting for the tunnel; more are dropped.
constexpr size_t kMasqueUplinkQueue = 1024;
constexpr size_t kMasqueUplinkBatch = 64;
constexpr size_t kMasqueUplinkBatchBytes = 128 * 1024;
// The QUIC connection's datagram queues, both ways: the stack device's TCP
// hands its whole send buffer over at once, and the server bursts as
// large; a datagram dropped at a full queue is a segment TCP sends again.
constexpr size_t kMasqueDatagramQueue = 4096;
constexpr uint32_t kMasqueSendBuffer = 512 * 1024;

// What the pumps take for the end of the tunnel.
bool masqueClosedError(const Error& e) {
  const std::string text = e.Message();
  return e.Is(ErrClosed()) || e.Is(ErrorKind::Closed) || text.find("use of closed network connection") != text.npos ||
         text.find("io: read/write on closed pipe") != text.npos;
}

// The HTTP/2 tunnel's connection: TCP to the server through the adapter's
// dialer, then the TLS handshake bounded by ctx.
awaitable<Result<StreamConnPtr>> masqueDialTls(std::shared_ptr<::krav::Dialer> d, std::string addr,
                                               component::tls::ConfigPtr cfg, ContextPtr ctx) {
  auto raw = co_await d->DialContext(ctx, "tcp", addr);
  if (!raw) co_return raw.error();
  auto t = component::tls::Client(*raw, cfg);
  if (!t) {
    (void)(*raw)->Close();
    co_return t.error();
  }
  auto hs = co_await (*t)->Handshake(ctx);
  if (!hs) {
    (void)(*raw)->Close();
    co_return hs.error();
  }
  co_return StreamConnPtr(*t);
}

// The stack's packets into the uplink queue, for the pumps. Runs under the
// stack's lock: only queue, a full queue drops.
netstack::Device::Output masqueQueueOutput(std::shared_ptr<transport::openvpn::PacketQueue> q) {
  return [q = std::move(q)](std::span<const uint8_t> p) {
    std::vector<uint8_t> copy(p.begin(), p.end());
    (void)q->TryPush(copy);
  };
}

awaitable<void> masqueInputIcmp(std::weak_ptr<netstack::Device> dev, std::vector<uint8_t> icmp) {
  if (auto d = dev.lock()) d->Input(icmp);
  co_return;
}

// The stack's packets straight into a channel that writes at once, from
// the thread that holds the stack's lock: no copy into a queue, no pump to
// wake. An ICMP answer goes back into the stack from a task (the stack's
// lock is held here); a failed write drops the packet (the pumps see a
// closed channel and end the instance).
netstack::Device::Output masqueDirectOutput(std::weak_ptr<masque::IpConn> conn, std::weak_ptr<netstack::Device> dev,
                                            Executor ex) {
  return [conn = std::move(conn), dev = std::move(dev), ex = std::move(ex)](std::span<const uint8_t> p) {
    auto c = conn.lock();
    if (!c) return;
    auto r = c->WriteNow(p);
    if (r && *r && !(*r)->empty()) SpawnOn(ex, masqueInputIcmp(dev, std::move(**r)), "masque icmp");
  };
}

// The stack's packets framed for the channel at once (HTTP/2 capsules into
// one buffer), from the thread that holds the stack's lock; the uplink pump
// is woken only when the buffer was empty.
netstack::Device::Output masqueFramedOutput(std::weak_ptr<masque::IpConn> conn, std::shared_ptr<AsyncSemaphore> wake) {
  return [conn = std::move(conn), wake = std::move(wake)](std::span<const uint8_t> p) {
    auto c = conn.lock();
    if (c && c->QueueNow(p)) wake->Release();
  };
}

}  // namespace

Result<std::vector<IpPrefix>> MasqueOption::Prefixes() const {
  std::vector<IpPrefix> out;
  if (!Ip.empty()) {
    auto p = IpPrefix::Parse(Ip.find('/') == std::string::npos ? Ip + "/32" : Ip);
    if (!p) return wrapf(p.error(), "ip address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    auto p = IpPrefix::Parse(Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6);
    if (!p) return wrapf(p.error(), "ipv6 address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (out.empty()) return errorf("missing local address");
  return out;
}

// One tunnel instance: its packet channel, closer and socket, and the two
// pumps between it and the stack device. The first end stops it all, once.
struct Masque::Instance {
  std::weak_ptr<Masque> adapter;
  std::string name;
  masque::IpConnPtr conn;
  std::function<void()> closer;
  DatagramConnPtr socket;
  std::shared_ptr<netstack::Device> device;
  std::shared_ptr<transport::openvpn::PacketQueue> uplink;
  std::optional<Executor> executor;  // where the pumps run, when it matters
  bool direct = false;  // the device writes into conn itself
  // The device frames into conn's buffer, and this wakes the uplink pump.
  std::shared_ptr<AsyncSemaphore> framedWake;
  ContextPtr ctx;
  CancelFunc cancel;
  std::atomic<bool> stopped{false};

  // Also run by the context's end, which cancel below starts: once only.
  // Never under the stack's lock.
  void stop() {
    if (stopped.exchange(true)) return;
    // The queue again, before a next instance may be brought up.
    if (direct || framedWake) device->SetOutput(masqueQueueOutput(uplink));
    cancel(Error());
    if (auto a = adapter.lock()) a->running_.store(false);
    (void)conn->Close();
    if (closer) closer();
    if (socket) (void)socket->Close();
  }

  // Stack to tunnel: what is queued goes to the channel in one call, so an
  // HTTP/2 tunnel writes it as one piece and a QUIC one flushes it as one
  // burst.
  static awaitable<void> up(std::shared_ptr<Instance> self) {
    Instance& in = *self;
    std::vector<std::vector<uint8_t>> batch;
    std::vector<std::vector<uint8_t>> icmp;
    while (!in.ctx->Done()) {
      auto p = co_await in.uplink->Pop(in.ctx);
      if (!p) {
        if (!in.ctx->Done()) log::Errorln("[Masque]({}) error reading from TUN device: {}", in.name, p.error().Message());
        break;
      }
      batch.clear();
      size_t bytes = p->size();
      batch.push_back(std::move(*p));
      while (batch.size() < kMasqueUplinkBatch && bytes < kMasqueUplinkBatchBytes) {
        auto next = in.uplink->TryPop();
        if (!next) break;
        bytes += next->size();
        batch.push_back(std::move(*next));
      }
      icmp.clear();
      Error e = co_await in.conn->WritePackets(batch, icmp);
      for (const auto& answer : icmp) in.device->Input(answer);
      if (e) {
        if (masqueClosedError(e) || in.conn->Closed()) {
          log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", in.name, e.Message());
          break;
        }
        log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", in.name, e.Message());
      }
    }
    in.stop();
  }

  // Stack to tunnel when the device frames into the channel: what gathered
  // since the last wake-up goes as one write.
  static awaitable<void> upFramed(std::shared_ptr<Instance> self) {
    Instance& in = *self;
    // What the queue took while no instance ran goes first.
    std::vector<std::vector<uint8_t>> early;
    while (auto p = in.uplink->TryPop()) early.push_back(std::move(*p));
    if (!early.empty()) {
      std::vector<std::vector<uint8_t>> icmp;
      (void)co_await in.conn->WritePackets(early, icmp);
    }
    while (!in.ctx->Done()) {
      if (!(co_await in.framedWake->Acquire(in.ctx)).ok()) break;
      if (Error e = co_await in.conn->WriteQueued()) {
        if (masqueClosedError(e) || in.conn->Closed()) {
          log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", in.name, e.Message());
          break;
        }
        log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", in.name, e.Message());
      }
    }
    in.stop();
  }

  // Tunnel to stack: every packet waiting per wake-up, each handed to the
  // stack from where the channel holds it.
  static awaitable<void> down(std::shared_ptr<Instance> self) {
    Instance& in = *self;
    std::vector<std::span<const uint8_t>> packets;
    while (!in.ctx->Done()) {
      if (Error e = co_await in.conn->ReadPackets(packets)) {
        if (masqueClosedError(e)) {
          if (!in.ctx->Done())
            log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", in.name, e.Message());
          break;
        }
        log::Warnln("[Masque]({}) error reading from IP connection: {}, continuing...", in.name, e.Message());
        continue;
      }
      for (auto p : packets) in.device->Input(p);
    }
    in.stop();
  }
};

Masque::Masque(BaseOption base, MasqueOption option) : Base(std::move(base)), option_(std::move(option)) {
  std::tie(runCtx_, runCancel_) = Context::WithCancel(Context::Background());
}

Masque::~Masque() { (void)Close(); }

awaitable<Status> Masque::run(ContextPtr ctx) {
  if (runCtx_->Done()) co_return runCtx_->Err();
  if (running_.load()) co_return Status{};
  auto [lockCtx, lockCancel] = Context::WithCancel(ctx);
  auto id = runCtx_->OnDone([c = lockCancel] { c(Error()); });
  Status got = co_await runLock_.Acquire(lockCtx);
  runCtx_->RemoveCallback(id);
  lockCancel(Error());
  if (!got.ok()) {
    if (runCtx_->Done()) co_return runCtx_->Err();
    co_return got.error();
  }
  struct Unlock {
    AsyncSemaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{runLock_};
  if (running_.load()) co_return Status{};
  if (runCtx_->Done()) co_return runCtx_->Err();
  if (!runDevice_.load()) {
    if (Error e = tunDevice_->Start()) co_return e;
    runDevice_.store(true);
  }
  co_return co_await bringUp(ctx);
}

awaitable<Status> Masque::bringUp(ContextPtr ctx) {
  // The dial's context bounds the set-up, and so does the adapter's life.
  auto [sctx, scancel] = Context::WithCancel(ctx);
  auto id = runCtx_->OnDone([c = scancel] { c(Error()); });
  struct Release {
    ContextPtr run;
    Context::CallbackId id;
    CancelFunc cancel;
    ~Release() {
      run->RemoveCallback(id);
      cancel(Error());
    }
  } release{runCtx_, id, scancel};
  auto inst = std::make_shared<Instance>();
  inst->adapter = std::static_pointer_cast<Masque>(shared_from_this());
  inst->name = name;
  inst->device = tunDevice_;
  inst->uplink = uplink_;
  if (option_.Network == "h2") {
    masque::TlsDialFunc dial = [d = GetDialer(), addr = Addr(), cfg = tlsConfig_](ContextPtr c) {
      return masqueDialTls(d, addr, cfg, std::move(c));
    };
    auto t = co_await masque::ConnectTunnelH2(sctx, std::move(dial), option_.URI);
    if (!t) co_return t.error();
    inst->conn = t->Conn;
    inst->closer = t->Closer;
    inst->executor = t->Lane;
  } else {
    quic::Config qc;
    qc.MaxDatagramFrameSize = 65535;
    // A datagram must carry a whole packet of the stack's MTU, and the
    // QUIC layer keeps this size for the connection's life.
    qc.InitialPacketSize = 1452;
    qc.KeepAlivePeriod = std::chrono::seconds(30);
    // The server's control and QPACK streams.
    qc.PeerUniStreams = 3;
    qc.DatagramSendQueue = kMasqueDatagramQueue;
    qc.DatagramReceiveQueue = kMasqueDatagramQueue;
    auto d = co_await quic::DialQuic(sctx, Addr(), DialOptions(), GetDialer(), tlsConfig_, qc, false);
    if (!d) co_return d.error();
    quic::SetCongestionController(*d->Conn, option_.CongestionController, option_.CWND, option_.BBRProfile,
                                  qc.InitialPacketSize);
    auto t = co_await masque::ConnectTunnel(sctx, d->Conn, option_.URI);
    if (!t) {
      (void)d->Conn->CloseWithError(0, "");
      (void)d->PacketConn->Close();
      co_return t.error();
    }
    inst->conn = t->Conn;
    inst->closer = t->Closer;
    inst->socket = d->PacketConn;
    inst->executor = d->Conn->GetExecutor();
  }
  instances_.fetch_add(1);
  running_.store(true);
  if (inst->executor && inst->conn->WritesNow()) {
    inst->direct = true;
    tunDevice_->SetOutput(masqueDirectOutput(inst->conn, tunDevice_, *inst->executor));
  } else if (inst->conn->QueuesNow()) {
    inst->framedWake = std::make_shared<AsyncSemaphore>(0);
    tunDevice_->SetOutput(masqueFramedOutput(inst->conn, inst->framedWake));
  }
  std::tie(inst->ctx, inst->cancel) = Context::WithCancel(runCtx_);
  inst->ctx->OnDone([inst] { inst->stop(); });
  auto upTask = inst->framedWake ? Instance::upFramed(inst) : Instance::up(inst);
  if (inst->executor) {
    // On the connection's lane: no thread change per packet.
    SpawnOn(*inst->executor, std::move(upTask), "masque uplink");
    SpawnOn(*inst->executor, Instance::down(inst), "masque downlink");
  } else {
    Spawn(std::move(upTask), "masque uplink");
    Spawn(Instance::down(inst), "masque downlink");
  }
  co_return Status{};
}

awaitable<Result<ConnPtr>> Masque::DialContext(ContextPtr ctx, const Metadata& metadata) {
  if (Status s = co_await run(ctx); !s.ok()) co_return Result<ConnPtr>(s.error());
  StreamConnPtr c;
  if (!metadata.Resolved() || resolver_) {
    std::weak_ptr<netstack::Device> dev = tunDevice_;
    auto net = dialer::NewNetDialerFunc([dev](ContextPtr ctx, std::string network, std::string address) {
      return dialOnStackDevice(dev, std::move(ctx), std::move(network), std::move(address));
    });
    dialer::Options opts = DialOptions();
    dialer::ResolverPtr r = resolver_ ? dialer::ResolverPtr(resolver_) : mainResolver();
    opts.push_back(dialer::WithResolver(r));
    opts.push_back(dialer::WithNetDialer(net));
    auto d = dialer::NewDialer(std::move(opts));
    auto got = co_await d->DialContext(ctx, "tcp", metadata.RemoteAddress());
    if (!got) co_return Result<ConnPtr>(got.error());
    c = *got;
  } else {
    AddrPort target = metadata.AddrPort();
    target.addr = target.addr.Unmap();
    auto got = co_await tunDevice_->DialTcp(ctx, target);
    if (!got) co_return Result<ConnPtr>(got.error());
    c = *got;
  }
  if (!c) co_return Result<ConnPtr>(errorf("conn is nil"));
  co_return ConnPtr(NewConn(std::move(c), *this));
}

awaitable<Status> Masque::resolveUDP(ContextPtr ctx, Metadata& metadata) const {
  co_return co_await resolveUDPOnTunnel(std::move(ctx), metadata, prefer, resolver_);
}

awaitable<Status> Masque::ResolveUDP(ContextPtr ctx, Metadata& metadata) const {
  co_return co_await resolveUDP(std::move(ctx), metadata);
}

awaitable<Result<PacketConnPtr>> Masque::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  if (Status s = co_await run(ctx); !s.ok()) co_return Result<PacketConnPtr>(s.error());
  Metadata m = metadata;
  if (Status s = co_await resolveUDP(ctx, m); !s.ok()) co_return Result<PacketConnPtr>(s.error());
  auto pc = tunDevice_->ListenUdp(m.DstIP.Unmap());
  if (!pc) co_return Result<PacketConnPtr>(pc.error());
  if (!*pc) co_return Result<PacketConnPtr>(errorf("packetConn is nil"));
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  co_return PacketConnPtr(newPacketConn(*pc, self));
}

::krav::ProxyInfo Masque::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Masque::Close() {
  // Ends a running instance through its context.
  if (runCancel_) runCancel_(Error());
  running_.store(false);
  if (tunDevice_) tunDevice_->Close();
  return Error();
}

Result<std::shared_ptr<ProxyAdapter>> NewMasque(const MasqueOption& option, std::string providerName) {
  auto priv = masque::ParsePrivateKey(option.PrivateKey);
  if (!priv) return priv.error();
  auto pub = masque::ParsePublicKey(option.PublicKey);
  if (!pub) return pub.error();
  // The service's default connect URL and server name are unknown here.
  if (option.URI.empty() || option.SNI.empty())
    return errorf("masque: uri and sni must be set: the service's defaults are not part of this build");
  auto tlsConfig = masque::PrepareTlsConfig(priv->get(), pub->get(), option.SNI, option.SkipCertVerify);
  if (!tlsConfig) return wrapf(tlsConfig.error(), "failed to prepare TLS config: {}\n", tlsConfig.error());
  if (option.Network == "h2") (*tlsConfig)->NextProtos = {"h2"};
  // A template that is not one, or has variables, would fail every dial.
  if (auto u = masque::ParseTunnelURI(option.URI); !u) return u.error();
  auto prefixes = option.Prefixes();
  if (!prefixes) return prefixes.error();
  BaseOption base;
  base.Name = option.Name;
  base.Addr = option.Server.find(':') != std::string::npos
                  ? fmt::format("[{}]:{}", option.Server, option.Port)
                  : fmt::format("{}:{}", option.Server, option.Port);
  base.Type = AdapterType::Masque;
  base.ProviderName = std::move(providerName);
  base.UDP = option.UDP;
  base.Interface = option.Basic.Interface;
  base.RoutingMark = option.Basic.RoutingMark;
  base.Prefer = option.Basic.IPVersion;
  auto m = std::make_shared<Masque>(std::move(base), option);
  m->SetDialer(option.Basic.NewDialer(m->DialOptions()));
  m->tlsConfig_ = *tlsConfig;
  auto dev = netstack::Device::Create(*prefixes, option.MTU == 0 ? kMasqueDefaultMTU : option.MTU);
  if (!dev) return wrapf(dev.error(), "create device: {}", dev.error());
  m->tunDevice_ = *dev;
  // The device's TCP sends up to this much unacknowledged: the tunnel's
  // datagram queues (above) and HTTP/2 stream take such a burst whole, so
  // nothing drops on our side. Measured: 64 KiB held the core-to-server
  // rate to about 0.4 Gbit/s on both transports; 256 KiB to 1 MiB were
  // alike (0.5 over HTTP/3, 0.65-0.85 over HTTP/2).
  (*dev)->SetTcpTuning({.sendBuffer = kMasqueSendBuffer});
  m->uplink_ = std::make_shared<transport::openvpn::PacketQueue>(kMasqueUplinkQueue);
  (*dev)->SetOutput(masqueQueueOutput(m->uplink_));
  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    auto servers = dns::ParseNameServers(option.Dns);
    if (!servers) return servers.error();
    for (auto& s : *servers) s.ProxyAdapter = std::static_pointer_cast<ProxyAdapter>(m);
    dns::Config cfg;
    cfg.NameServer = std::move(*servers);
    for (const auto& p : *prefixes)
      if (!p.Addr().Unmap().Is4()) cfg.IPv6 = true;
    m->resolver_ = dns::NewResolver(std::move(cfg));
  }
  return std::static_pointer_cast<ProxyAdapter>(m);
}

}  // namespace krav::adapter::outbound
