/*
 * Brings up one tunnel on demand and carries TCP and UDP flows over it. Dials and UDP resolution
 * go through run, which hands out the live tunnel or lets one caller at a time into bringUp: open
 * the link, handshake, create the stack device, start the packet loops, publish the result under
 * mu_. Outgoing packets pass from the device through a bounded queue to the client; incoming ones
 * go from the client into the device. When one loop ends, Loops::stop tears the tunnel down and
 * clears the shared fields, so the next run starts over. Close cancels runCtx_, the parent of the
 * loops' context.
 */
#include "adapter/outbound/openvpn.hpp"

#include "adapter/outbound/util.hpp"
#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "dns/client.hpp"
#include "dns/name_server_parser.hpp"
#include "dns/resolver.hpp"
#include "net/socket/udp_conn.hpp"
#include "net/stack/lwip_stack.hpp"
#include "transport/openvpn/client.hpp"
#include "transport/openvpn/config.hpp"
#include "transport/openvpn/control.hpp"
#include "transport/openvpn/data.hpp"

namespace krav::adapter::outbound {

namespace dialer = component::dialer;
namespace ovpn = transport::openvpn;

namespace {

constexpr int kOpenVpnDefaultMTU = 1500;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Packets the stack may have waiting for the link; beyond this they are dropped, not waited for.
constexpr size_t kUplinkQueue = 256;
constexpr size_t kUplinkBatch = 32;

// Items separated by one space in brackets, for the debug line after the handshake; an empty list
// gives "[]".
std::string listText(const auto& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i].String();
  }
  return s + "]";
}

// Durations in whole seconds as Go prints them (45s, 1m5s, 1h0m0s).
std::string seconds(int64_t nanos) {
  // Rounds to the nearest second: 44.6 s prints as 45s, and 3905 s as 1h5m5s (3905 / 3600 = 1, 305
  // / 60 = 5, 305 % 60 = 5).
  int64_t s = (nanos + 500000000) / 1000000000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

// Matches by error value and kind first, then by message text, for closed errors that carry
// neither. The loops use it to tell an ordinary shutdown from a fault worth logging.
bool closedError(const Error& e) {
  return e.Is(ErrClosed()) || e.Is(ErrorKind::Closed) || e.Message().find("file already closed") != std::string::npos ||
         e.Message().find("use of closed network connection") != std::string::npos;
}
bool canceledError(const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrorKind::Canceled); }

// Waits d unless ctx ends first; false when it ended.
awaitable<bool> sleepFor(ContextPtr ctx, Clock::duration d) {
  // The duration is passed as a parameter, so it lives in the coroutine's own frame and not in the
  // temporary lambda.
  auto slept = co_await WithContext(ctx, [](Clock::duration d) -> awaitable<Result<bool>> {
    co_await Sleep(d);
    co_return true;
  }(d));
  // The second test covers a ctx that ended just as the sleep completed.
  co_return slept.ok() && !ctx->Done();
}

}  // namespace

OpenVPN::OpenVPN(BaseOption base, OpenVPNOption option) : Base(std::move(base)), option_(std::move(option)) {
  // Lives as long as the adapter and belongs to no caller: a tunnel outlasts the dial that brought
  // it up.
  std::tie(runCtx_, runCancel_) = Context::WithCancel(Context::Background());
}

// By now the adapter's weak pointers have expired, so a Loops::stop set off from here skips the
// fields and Close clears them itself.
OpenVPN::~OpenVPN() { (void)Close(); }

std::shared_ptr<ovpn::Client> OpenVPN::CurrentClient() const {
  // The returned pointer keeps the client object alive even if the tunnel is torn down right after
  // the lock is released.
  std::lock_guard l(mu_);
  return client_;
}

bool OpenVPN::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

// The caller's own end takes precedence over the adapter's; an empty error means neither has
// ended, so the failure at hand has another cause.
Error OpenVPN::contextErr(const ContextPtr& ctx) const {
  if (ctx && ctx->Done()) return ctx->Err();
  if (runCtx_->Done()) return runCtx_->Err();
  return Error();
}

// Opens the link to the server over the configured dialer. strand is assigned on the UDP path
// alone; for TCP it stays as the caller passed it.
awaitable<Result<std::shared_ptr<ovpn::PacketIO>>> OpenVPN::openPacketIO(ContextPtr ctx, Executor& strand) {
  using R = Result<std::shared_ptr<ovpn::PacketIO>>;
  const std::string addr = config_->RemoteAddress();
  if (config_->Proto == "tcp") {
    auto c = co_await GetDialer()->DialContext(ctx, "tcp", addr);
    if (!c) co_return R(c.error());
    co_return R(std::make_shared<ovpn::StreamPacketIO>(*c));
  }
  if (config_->Proto == "udp") {
    AddrPort remote;
    // A literal address skips the resolver; a host name is looked up with the adapter's IP version
    // preference. Both are unmapped, so an IPv4 address in IPv6 form is used as plain IPv4.
    if (auto ip = IpAddr::Parse(config_->RemoteHost); ip.ok()) {
      remote = AddrPort{ip->Unmap(), static_cast<uint16_t>(config_->RemotePort)};
    } else {
      auto a = co_await resolveUDPAddr(ctx, "udp", addr, prefer);
      if (!a) co_return R(a.error());
      remote = AddrPort{(*a)->Ip().Unmap(), (*a)->Port()};
    }
    auto c = co_await GetDialer()->ListenPacket(ctx, "udp", "", remote);
    if (!c) co_return R(c.error());
    // The socket, its reader and the packet loops on one connection lane:
    // a completed read or write resumes there instead of being handed
    // between the shared pool's threads.
    DatagramConnPtr conn = *c;
    auto [onLane, ex] = net::socket::ServeOnLane(std::move(conn));
    strand = std::move(ex);
    co_return R(std::make_shared<ovpn::DatagramPacketIO>(onLane, std::make_shared<UdpAddr>(remote.addr, remote.port)));
  }
  co_return R(errorf("unsupported openvpn proto {}", config_->Proto));
}

awaitable<Result<OpenVPN::Tunnel>> OpenVPN::run(ContextPtr ctx) {
  using R = Result<Tunnel>;
  {
    // The common case: a running tunnel, no waiting.
    std::lock_guard l(mu_);
    if (running_ && tunDevice_) co_return R(Tunnel{tunDevice_, resolver_});
  }
  // The wait for the lock must end with the caller or with Close, whichever comes first, so a
  // child of ctx is also cancelled from runCtx_.
  auto [lockCtx, lockCancel] = Context::WithCancel(ctx);
  auto id = runCtx_->OnDone([c = lockCancel] { c(Error()); });
  Status got = co_await runLock_.Acquire(lockCtx);
  // The callback goes away once the wait is over; otherwise each dial that got this far would
  // leave one behind on the long-lived runCtx_.
  runCtx_->RemoveCallback(id);
  lockCancel(Error());
  if (!got.ok()) {
    Error e = contextErr(ctx);
    co_return R(e ? e : got.error());
  }
  // Gives the permit back on each way out below, including a failed bringUp; without it the next
  // dial would wait until its context ended.
  struct Unlock {
    AsyncSemaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{runLock_};
  {
    std::lock_guard l(mu_);
    // Looks again, since another dial may have finished the tunnel while this one waited. With two
    // dials at once, the first handshakes and the second returns here with the same device.
    if (running_) {
      if (!tunDevice_) co_return R(ErrClosed());
      co_return R(Tunnel{tunDevice_, resolver_});
    }
  }
  // Close may have come during the wait; no new tunnel is begun after it.
  if (runCtx_->Done()) co_return R(runCtx_->Err());
  co_return co_await bringUp(ctx);
}

// Expects runLock_ to be held, so two handshakes never overlap. A failure after the link is opened
// closes what was built so far, and client_, tunDevice_ and running_ stay unset.
awaitable<Result<OpenVPN::Tunnel>> OpenVPN::bringUp(ContextPtr ctx) {
  using R = Result<Tunnel>;
  // Connect and handshake end with the caller, the adapter or 30 seconds.
  auto [hctx, hcancel] = Context::WithTimeout(ctx, kHandshakeTimeout);
  auto id = runCtx_->OnDone([c = hcancel] { c(Error()); });
  struct Release {
    ContextPtr run;
    Context::CallbackId id;
    CancelFunc cancel;
    // Runs on success too: hctx bounds the set-up and nothing later, as the loops have a context
    // of their own.
    ~Release() {
      run->RemoveCallback(id);
      cancel(Error());
    }
  } release{runCtx_, id, hcancel};
  Executor strand;
  auto io = co_await openPacketIO(hctx, strand);
  if (!io) {
    // An ended caller or adapter is reported as such. When the 30 seconds ran out, neither has
    // ended, and the wrapped connect error is returned.
    Error e = contextErr(ctx);
    co_return R(e ? e : wrapf(io.error(), "connect OpenVPN server: {}", io.error()));
  }
  // Until a client exists the link has no other owner here, so a refusal closes it directly; from
  // then on closing goes through the client.
  auto client = ovpn::Client::New(config_, *io, strand);
  if (!client) {
    (void)(*io)->Close();
    co_return R(client.error());
  }
  auto c = *client;
  // Copied into the log callback, which may outlive the adapter and so must not reach for its
  // members.
  const std::string adapterName = name;
  c->SetWarningLog([adapterName](const std::string& l) { log::Warnln("[OpenVPN]({}) {}", adapterName, l); });
  // Counted before the outcome is known, so failed handshakes are included.
  handshakes_.fetch_add(1);
  auto push = co_await c->Handshake(hctx);
  if (!push) {
    (void)c->Close();
    Error e = contextErr(ctx);
    if (!e && runCtx_->Done()) e = runCtx_->Err();
    co_return R(e ? e : wrapf(push.error(), "OpenVPN handshake: {}", push.error()));
  }
  log::Debugln("[OpenVPN]({}) handshake complete: prefixes={} routes={} peer-id={} dns={} redirect={} block-ipv6={}",
               name, listText(push->Prefixes), listText(push->Routes), push->PeerID, listText(push->DNS),
               push->Redirect, push->BlockIPv6);
  // The device takes its addresses from the server's push, so it cannot be created before the
  // handshake is done. An MTU of 0 selects 1500.
  auto dev = netstack::Device::Create(push->Prefixes, option_.MTU == 0 ? kOpenVpnDefaultMTU : option_.MTU);
  if (!dev) {
    (void)c->Close();
    co_return R(wrapf(dev.error(), "create OpenVPN stack device: {}", dev.error()));
  }
  Tunnel t;
  t.device = *dev;
  {
    std::lock_guard l(mu_);
    // Built by the first tunnel that needs it and kept for later ones: teardown clears the device
    // and the client but not resolver_.
    if (option_.RemoteDnsResolve && !dns_.empty() && !resolver_) {
      auto servers = dns_;
      // The name servers are reached through this adapter, so the queries travel inside the
      // tunnel.
      for (auto& s : servers) s.ProxyAdapter = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
      dns::Config cfg;
      cfg.NameServer = std::move(servers);
      // IPv6 is switched on when at least one pushed prefix is not IPv4; a mapped IPv4 prefix
      // counts as IPv4.
      for (const auto& p : push->Prefixes)
        if (!p.Addr().Unmap().Is4()) cfg.IPv6 = true;
      resolver_ = dns::NewResolver(std::move(cfg));
    }
    t.resolver = resolver_;
  }
  // The output handler must be in place before Start, so that a packet the stack emits at once
  // finds its queue.
  startPacketLoops(c, t.device);
  if (Error e = t.device->Start()) {
    (void)c->Close();
    t.device->Close();
    co_return R(wrapf(e, "create OpenVPN stack device: {}", e));
  }
  {
    // Published last: until now other dials are held back by runLock_ and cannot pick up a device
    // that has not started.
    std::lock_guard l(mu_);
    client_ = c;
    tunDevice_ = t.device;
    running_ = true;
  }
  co_return t;
}

// The tasks of one tunnel; the first to end stops them all.
struct OpenVPN::Loops {
  // Weak, so that running loops do not keep a dropped adapter alive.
  std::weak_ptr<OpenVPN> adapter;
  std::string name;
  std::shared_ptr<ovpn::Client> client;
  std::shared_ptr<netstack::Device> device;
  ContextPtr ctx;
  CancelFunc cancel;
  std::once_flag once;
  ovpn::PacketQueue uplink{kUplinkQueue};

  // Each loop calls this on its way out and Close can trigger it as well; the once flag makes the
  // later calls harmless. Cancelling and closing the queue wakes the loops still waiting. It locks
  // the adapter's mu_, so the caller must not hold it.
  void stop() {
    std::call_once(once, [this] {
      cancel(Error());
      uplink.Close();
      (void)client->Close();
      device->Close();
      if (auto a = adapter.lock()) {
        std::lock_guard l(a->mu_);
        // Clears the fields only if they still belong to this tunnel: a late stop must not wipe
        // out a newer one.
        if (a->client_ == client) {
          a->client_.reset();
          a->tunDevice_.reset();
          a->running_ = false;
        }
      }
    });
  }

  // Device to link. It waits for one packet, then takes what else is queued without waiting, so a
  // lone packet is not delayed to fill a batch.
  static awaitable<void> up(std::shared_ptr<Loops> self) {
    Loops& l = *self;
    std::vector<std::vector<uint8_t>> batch;
    while (!l.ctx->Done()) {
      auto p = co_await l.uplink.Pop(l.ctx);
      if (!p) {
        if (!l.ctx->Done() && !closedError(p.error()))
          log::Errorln("[OpenVPN]({}) error reading from stack device: {}", l.name, p.error().Message());
        break;
      }
      // What else is queued goes out with it, in one system call.
      batch.clear();
      batch.push_back(std::move(*p));
      // At most 32 in all: the packet waited for and up to 31 more.
      while (batch.size() < kUplinkBatch) {
        auto more = l.uplink.TryPop();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      if (Status s = co_await l.client->WriteDataPackets(l.ctx, batch, true); !s.ok()) {
        // Cancelled and closed errors are how a teardown looks from here and are not logged.
        if (!canceledError(s.error()) && !closedError(s.error()))
          log::Warnln("[OpenVPN]({}) error writing packet to OpenVPN link: {}", l.name, s.error().Message());
        break;
      }
    }
    l.stop();
  }

  // Link to device. A closed link is worth a warning while ctx is alive, as nobody asked for it;
  // after the end of ctx it is expected and stays silent.
  static awaitable<void> down(std::shared_ptr<Loops> self) {
    Loops& l = *self;
    while (!l.ctx->Done()) {
      auto p = co_await l.client->ReadIPPacket(l.ctx);
      if (!p) {
        const Error& e = p.error();
        if (!l.ctx->Done() && closedError(e))
          log::Warnln("[OpenVPN]({}) OpenVPN link closed while reading packet: {}", l.name, e.Message());
        else if (!canceledError(e) && !closedError(e))
          log::Warnln("[OpenVPN]({}) error reading packet from OpenVPN link: {}", l.name, e.Message());
        break;
      }
      l.device->Input(*p);
    }
    l.stop();
  }

  // Pings when nothing was sent for a whole interval. The check comes once per interval: with 10 s
  // and a last send 4 s before a check, that check skips, and the next one pings after 14 s idle.
  static awaitable<void> keepalive(std::shared_ptr<Loops> self, std::chrono::nanoseconds every) {
    Loops& l = *self;
    while (co_await sleepFor(l.ctx, every)) {
      int64_t idle = ovpn::MonoNanos() - l.client->LastSendNano();
      if (idle < every.count()) continue;
      // Framed like any packet when comp-lzo is on: the server decompresses
      // before it looks for a ping.
      if (Status s = co_await l.client->WriteDataPacket(l.ctx, ovpn::kPingMessage, true); !s.ok()) {
        if (!canceledError(s.error()) && !closedError(s.error()))
          log::Warnln("[OpenVPN]({}) error writing ping packet: {}", l.name, s.error().Message());
        break;
      }
      log::Debugln("[OpenVPN]({}) sent ping packet after {} idle", l.name, seconds(idle));
    }
    l.stop();
  }

  // Ends the tunnel when the server falls silent. Like keepalive it checks once per limit: with 60
  // s and a packet 20 s before a check, the silence is noticed at the next one, after 80 s.
  static awaitable<void> watchdog(std::shared_ptr<Loops> self, std::chrono::nanoseconds limit) {
    Loops& l = *self;
    while (co_await sleepFor(l.ctx, limit)) {
      int64_t quiet = ovpn::MonoNanos() - l.client->LastReceiveNano();
      if (quiet >= limit.count()) {
        log::Warnln("[OpenVPN]({}) ping-restart timeout: no packet received for {}", l.name, seconds(quiet));
        break;
      }
    }
    l.stop();
  }
};

void OpenVPN::startPacketLoops(std::shared_ptr<ovpn::Client> client, std::shared_ptr<netstack::Device> dev) {
  auto loops = std::make_shared<Loops>();
  // shared_from_this needs the adapter to be owned by a shared_ptr, as NewOpenVPN arranges.
  loops->adapter = std::static_pointer_cast<OpenVPN>(shared_from_this());
  loops->name = name;
  loops->client = std::move(client);
  loops->device = dev;
  std::tie(loops->ctx, loops->cancel) = Context::WithCancel(runCtx_);
  // The device and the client are owned by Loops, so their callbacks hold it weakly; strong
  // pointers would form a cycle that is never freed.
  std::weak_ptr<Loops> weak = loops;
  // Runs under the stack's lock: only queue, a full queue drops.
  dev->SetOutput([weak](std::span<const uint8_t> p) {
    auto l = weak.lock();
    if (!l) return;
    // The span belongs to the stack, so the bytes are copied before they are queued for another
    // task.
    std::vector<uint8_t> copy(p.begin(), p.end());
    (void)l->uplink.TryPush(copy);
  });
  loops->client->SetDeliver([weak](std::span<const uint8_t> p) {
    if (auto l = weak.lock()) l->device->Input(p);
  });
  SpawnOn(loops->client->Strand(), Loops::up(loops), "openvpn uplink");
  SpawnOn(loops->client->Strand(), Loops::down(loops), "openvpn downlink");
  // A zero interval leaves the ping or the restart check off.
  if (config_->PingInterval.count() > 0) Spawn(Loops::keepalive(loops, config_->PingInterval), "openvpn keepalive");
  if (config_->PingRestart.count() > 0) Spawn(Loops::watchdog(loops, config_->PingRestart), "openvpn ping-restart");
  // A tunnel whose loop ended for good leaves the adapter idle.
  runCtx_->OnDone([weak] {
    if (auto l = weak.lock()) l->stop();
  });
}

awaitable<Result<ConnPtr>> OpenVPN::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto t = co_await run(ctx);
  if (!t) co_return Result<ConnPtr>(t.error());
  StreamConnPtr c;
  // Names need a resolver, and a tunnel with its own resolver takes this path even for resolved
  // targets. The dialer resolves, then opens each connection on the stack device instead of a
  // system socket.
  if (!metadata.Resolved() || t->resolver) {
    // Weak, so a dialer still at work does not hold on to the device of a tunnel that is gone.
    std::weak_ptr<netstack::Device> dev = t->device;
    auto net = dialer::NewNetDialerFunc([dev](ContextPtr ctx, std::string network, std::string address) {
      return dialOnStackDevice(dev, std::move(ctx), std::move(network), std::move(address));
    });
    dialer::Options opts = DialOptions();
    // Without a resolver inside the tunnel, names are looked up by the main one.
    dialer::ResolverPtr r = t->resolver ? dialer::ResolverPtr(t->resolver) : mainResolver();
    opts.push_back(dialer::WithResolver(r));
    opts.push_back(dialer::WithNetDialer(net));
    auto d = dialer::NewDialer(std::move(opts));
    auto got = co_await d->DialContext(ctx, "tcp", metadata.RemoteAddress());
    if (!got) co_return Result<ConnPtr>(got.error());
    c = *got;
  } else {
    AddrPort target = metadata.AddrPort();
    target.addr = target.addr.Unmap();
    auto got = co_await t->device->DialTcp(ctx, target);
    if (!got) co_return Result<ConnPtr>(got.error());
    c = *got;
  }
  if (!c) co_return Result<ConnPtr>(errorf("conn is nil"));
  co_return ConnPtr(NewConn(std::move(c), *this));
}

awaitable<Status> OpenVPN::resolveUDP(ContextPtr ctx, Metadata& metadata,
                                      const std::shared_ptr<dns::Resolvers>& resolver) const {
  co_return co_await resolveUDPOnTunnel(std::move(ctx), metadata, prefer, resolver);
}

awaitable<Status> OpenVPN::ResolveUDP(ContextPtr ctx, Metadata& metadata) const {
  // The override is const, but resolving may have to bring the tunnel up first, which changes the
  // adapter's state.
  auto t = co_await const_cast<OpenVPN*>(this)->run(ctx);
  if (!t) co_return t.error();
  co_return co_await resolveUDP(ctx, metadata, t->resolver);
}

awaitable<Result<PacketConnPtr>> OpenVPN::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  auto t = co_await run(ctx);
  if (!t) co_return Result<PacketConnPtr>(t.error());
  // The caller's metadata is const, so the destination is resolved in a copy.
  Metadata m = metadata;
  if (Status s = co_await resolveUDP(ctx, m, t->resolver); !s.ok()) co_return Result<PacketConnPtr>(s.error());
  auto pc = t->device->ListenUdp(m.DstIP.Unmap());
  if (!pc) co_return Result<PacketConnPtr>(pc.error());
  if (!*pc) co_return Result<PacketConnPtr>(errorf("packetConn is nil"));
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  co_return PacketConnPtr(newPacketConn(*pc, self));
}

::krav::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error OpenVPN::Close() {
  // Cancelled before mu_ is taken, since the cancellation can lead to Loops::stop, which locks mu_
  // itself.
  if (runCancel_) runCancel_(Error());
  std::shared_ptr<ovpn::Client> c;
  std::shared_ptr<netstack::Device> d;
  {
    std::lock_guard l(mu_);
    // Moved out under the lock and closed after it; a second Close finds null pointers and does
    // nothing more.
    c = std::move(client_);
    d = std::move(tunDevice_);
    running_ = false;
  }
  if (c) (void)c->Close();
  if (d) d->Close();
  return Error();
}

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option, std::string providerName) {
  auto cfg = std::make_shared<ovpn::ClientConfig>();
  cfg->RemoteHost = option.Server;
  cfg->RemotePort = option.Port;
  cfg->Proto = option.Proto;
  cfg->Dev = option.Dev;
  cfg->Cipher = option.Cipher;
  cfg->Auth = option.Auth;
  cfg->CompLZO = option.CompLZO;
  cfg->CA = option.CA;
  cfg->Cert = option.Cert;
  cfg->Key = option.Key;
  cfg->TLSCrypt = option.TLSCrypt;
  cfg->Username = option.Username;
  cfg->Password = option.Password;
  cfg->PingInterval = std::chrono::seconds(option.Ping);
  cfg->PingRestart = std::chrono::seconds(option.PingRestart);
  // Checks the configuration before anything is built from it; RemoteAddress below is read from
  // the prepared form.
  if (Error e = cfg->Prepare()) return e;
  BaseOption base;
  base.Name = option.Name;
  base.Addr = cfg->RemoteAddress();
  base.Type = AdapterType::OpenVPN;
  base.ProviderName = std::move(providerName);
  base.UDP = true;  // whatever udp says: flows are the stack's
  base.TFO = option.Basic.TFO;
  base.MPTCP = option.Basic.MPTCP;
  base.Interface = option.Basic.Interface;
  base.RoutingMark = option.Basic.RoutingMark;
  base.Prefer = option.Basic.IPVersion;
  auto o = std::make_shared<OpenVPN>(std::move(base), option);
  o->config_ = cfg;
  // The dns list is parsed only with remote-dns-resolve on; a bad entry then fails the
  // construction instead of the first dial.
  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    auto servers = dns::ParseNameServers(option.Dns);
    if (!servers) return servers.error();
    o->dns_ = std::move(*servers);
  }
  o->SetDialer(option.Basic.NewDialer(o->DialOptions()));
  return o;
}

}  // namespace krav::adapter::outbound
