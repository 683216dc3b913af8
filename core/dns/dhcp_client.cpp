/*
 * Learns an interface's name servers by DHCP and races them for each query. ExchangeContext goes
 * through resolve, which asks invalidate whether a discovery is due, spawns it as a background
 * task, and waits only while there is neither an error nor a client list. The task sends a
 * DISCOVER, turns the servers of the OFFER into clients, stores them or the error, and then ends
 * the context the waiting queries watch. That state is shared under lock_, which is never held
 * across a co_await.
 */
#include "dns/dhcp_client.hpp"

#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "component/iface/iface.hpp"
#include "dns/dhcpv4.hpp"
#include "dns/race.hpp"
#include "dns/transform.hpp"
#include "net/socket/socket_core.hpp"
#include "net/socket/udp_conn.hpp"

#include <cerrno>
#include <random>

#include <sys/socket.h>

namespace krav::dns {

namespace {

namespace dialer = component::dialer;

// The interface is examined at most this often.
constexpr auto kIfaceRecheck = std::chrono::seconds(20);
// A discovery older than this is repeated.
constexpr auto kDnsRecheck = std::chrono::hours(1);
// The least every DHCP server must be able to send; OFFERs fit in it.
constexpr size_t kDhcpReadSize = 576;

Result<IpPrefix> InterfaceIPv4(const std::string& name) {
  auto ifc = component::iface::ResolveInterface(name);
  if (!ifc.ok()) return ifc.error();
  return (*ifc)->PickIPv4Addr(IpAddr());
}

// Sends to 255.255.255.255 need SO_BROADCAST.
Error EnableBroadcast(DatagramConn& conn) {
  auto* udp = dynamic_cast<net::socket::UdpConn*>(&conn);
  // Another kind of connection has no handle to set the option on, so it passes as success.
  if (udp == nullptr) return Error();
  int fd = udp->NativeHandle();
  if (fd < 0) return ErrClosed();
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return net::socket::SysError(errno);
  return Error();
}

// The id tells replies to our DISCOVER from those to other clients. One generator per thread needs
// no lock.
uint32_t NewTransactionId() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return uint32_t(gen());
}

}  // namespace

dhcpClient::dhcpClient(std::string ifaceName, dhcpClientHooks hooks)
    : ifaceName(std::move(ifaceName)), hooks_(std::move(hooks)) {}

ClientPtr newDHCPClient(const std::string& ifaceName, dhcpClientHooks hooks) {
  return std::make_shared<dhcpClient>(ifaceName, std::move(hooks));
}

std::string dhcpClient::Address() const {
  std::lock_guard l(lock_);
  std::string out;
  if (clients_)
    for (const auto& c : *clients_) out += (out.empty() ? "" : ",") + c->Address();
  return out;
}

void dhcpClient::ResetConnection() {
  // The list is copied so that the clients are reset without lock_ held, and queries can go on
  // meanwhile.
  ClientList list;
  {
    std::lock_guard l(lock_);
    if (clients_) list = *clients_;
  }
  for (const auto& c : list) c->ResetConnection();
}

awaitable<Result<Msg>> dhcpClient::ExchangeContext(ContextPtr ctx, const Msg& query) {
  auto list = co_await resolve(ctx);
  if (!list.ok()) co_return list.error();
  auto r = co_await batchExchange(ctx, *list, query);
  if (!r.ok()) co_return r.error();
  co_return std::move(r->reply);
}

// Decides whether a discovery must start. Say the first call comes at 0 s: it sets the deadlines
// to 20 s and 1 h and reports due. A call at 10 s returns at once; one at 25 s looks up the
// address and starts nothing if it is unchanged.
dhcpClient::invalidateResult dhcpClient::invalidate() {
  const TimePoint now = hooks_.now ? hooks_.now() : Clock::now();
  if (ifaceInvalidate_ && now < *ifaceInvalidate_) return {};
  // Set before the look-up, so a failing interface is also examined only once in 20 s.
  ifaceInvalidate_ = now + kIfaceRecheck;
  auto addr = hooks_.ifaceAddr ? hooks_.ifaceAddr(ifaceName) : InterfaceIPv4(ifaceName);
  if (!addr.ok()) return {false, addr.error()};
  if (!dnsInvalidate_ || !(now < *dnsInvalidate_) || !ifaceAddr_ || !(*ifaceAddr_ == *addr)) {
    dnsInvalidate_ = now + kDnsRecheck;
    ifaceAddr_ = *addr;
    // A non-null done_ means a discovery is still running, and a second one is not started beside
    // it.
    return {done_ == nullptr, Error()};
  }
  return {};
}

awaitable<Result<ClientList>> dhcpClient::resolve(ContextPtr ctx) {
  bool start = false;
  {
    std::lock_guard l(lock_);
    invalidateResult inv = invalidate();
    if (inv.err) err_ = inv.err;
    if (inv.due) {
      // Rooted in the background context and not in ctx: other queries may wait for the same
      // discovery, so it must not end with the query that started it.
      auto [done, fire] = Context::WithCancel(Context::Background());
      done_ = done;
      fire_ = fire;
      start = true;
    }
  }
  // Outside the lock: a new task may run at once on this thread.
  // The task keeps the client alive until it has stored its result.
  if (start) Spawn(discovery(shared_from_this()), "dns-dhcp");
  for (;;) {
    ContextPtr done;
    {
      std::lock_guard l(lock_);
      // A stale list serves while a new discovery runs.
      if (err_) co_return err_;
      if (clients_) co_return *clients_;
      done = done_;
    }
    if (!done) co_return Error::New("dhcp: no discovery running");
    // This context ends with whichever comes first, the caller's ctx (its parent) or the
    // discovery, whose callback cancels it. Afterwards the callback is removed, so a query that
    // gave up leaves nothing behind on the shared context.
    auto [wait, stop] = Context::WithCancel(ctx);
    auto id = done->OnDone([stop = stop] { stop(Error()); });
    co_await WaitDone(wait);
    done->RemoveCallback(id);
    stop(Error());
    // When ctx has ended, its error is returned even if the discovery finished at the same moment.
    // Otherwise the next pass picks up the stored result.
    if (ctx->Done()) co_return ctx->Err();
  }
}

awaitable<void> dhcpClient::discovery(std::shared_ptr<dhcpClient> self) {
  auto [dctx, cancel] = Context::WithTimeout(Context::Background(), self->hooks_.discoveryLimit);
  Result<std::vector<IpAddr>> ips = Error::New("dhcp: no discovery");
  if (self->hooks_.discover) {
    auto found = co_await self->hooks_.discover(dctx, self->ifaceName);
    ips = std::move(found);
  } else {
    auto found = co_await ResolveDNSFromDHCP(dctx, self->ifaceName);
    ips = std::move(found);
  }
  cancel(Error());
  std::optional<ClientList> list;
  Error err;
  if (ips.ok()) {
    std::vector<NameServer> servers;
    for (const auto& ip : *ips) {
      NameServer ns;
      ns.Addr = JoinHostPort(ip.String(), self->hooks_.port);
      // Not a proxy name: the DNS dialer binds to the interface.
      ns.ProxyName = self->ifaceName;
      servers.push_back(std::move(ns));
    }
    list = transform(servers, nullptr);
  } else {
    err = ips.error();
    log::Warnln("[DNS] dhcp://{}: {}", self->ifaceName, err);
  }
  // The cancel function is moved out and called after unlocking, since it may resume waiters at
  // once and they take lock_ themselves. The result is stored first, so a woken waiter finds
  // either a list or an error.
  CancelFunc fire;
  {
    std::lock_guard l(self->lock_);
    fire = std::move(self->fire_);
    self->fire_ = nullptr;
    self->done_ = nullptr;
    // After a failure the list holds no value, so the servers of the previous discovery are
    // dropped too.
    self->clients_ = std::move(list);
    self->err_ = err;
  }
  if (fire) fire(Error());
}

awaitable<Result<DatagramConnPtr>> ListenDHCPClient(ContextPtr ctx, std::string ifaceName) {
  const AddrPort broadcast{IpAddr::V4(255, 255, 255, 255), 67};
  dialer::Options byInterface = {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true)};
  auto conn = co_await dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", broadcast, byInterface);
  if (!conn.ok()) {
    // A socket bound by address misses broadcast OFFERs: only the last resort.
    dialer::Options byAddress = byInterface;
    byAddress.push_back(dialer::WithFallbackBind(true));
    auto second = co_await dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", broadcast, byAddress);
    // When both attempts fail, the error of the first one, the bind to the interface, is reported.
    if (!second.ok()) co_return conn.error();
    conn = std::move(second);
  }
  if (Error e = EnableBroadcast(**conn)) {
    (void)(*conn)->Close();
    co_return e;
  }
  co_return *conn;
}

awaitable<Result<std::vector<IpAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName) {
  // The socket is bound before the DISCOVER leaves, so that even an immediate OFFER finds it open.
  auto conn = co_await ListenDHCPClient(ctx, ifaceName);
  if (!conn.ok()) co_return conn.error();
  DatagramConnPtr socket = *conn;
  auto ifc = component::iface::ResolveInterface(ifaceName);
  if (!ifc.ok()) {
    (void)socket->Close();
    co_return ifc.error();
  }
  const uint32_t xid = NewTransactionId();
  const auto wire = dhcpv4::Serialize(dhcpv4::NewDiscover((*ifc)->HardwareAddr, xid));
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(255, 255, 255, 255), 67);
  auto sent = co_await socket->WriteTo(wire, to);
  if (!sent.ok()) {
    (void)socket->Close();
    co_return sent.error();
  }

  // The end of ctx closes the socket, which ends the read below. One
  // DISCOVER only: no retransmission.
  auto closer = ctx->OnDone([socket] { (void)socket->Close(); });
  std::vector<IpAddr> servers;
  std::vector<uint8_t> buf(kDhcpReadSize);
  for (;;) {
    auto got = co_await socket->ReadFrom(buf);
    if (!got.ok()) {
      // Longer than an OFFER may be: not one of ours.
      if (got.error().Is(net::socket::ErrDatagramTruncated())) continue;
      // Any other read error ends the loop with no servers, including the one caused by ctx
      // closing the socket.
      break;
    }
    auto m = dhcpv4::Parse(std::span<const uint8_t>(buf.data(), got->first));
    // Port 68 may also receive broadcasts meant for other clients, so anything but an OFFER with
    // our id is passed over. The first match ends the search, even when it names no server.
    if (!m.ok() || m->Type() != dhcpv4::Offer || m->xid != xid) continue;
    servers = dhcpv4::DomainNameServers(*m);
    break;
  }
  ctx->RemoveCallback(closer);
  (void)socket->Close();
  if (!servers.empty()) co_return servers;
  // Reached only without servers: the state of ctx tells a time-out from an OFFER that lacked the
  // option.
  if (ctx->Done()) co_return Error::New("DHCP not responding");
  co_return Error::New("DNS option not found");
}

}  // namespace krav::dns
