/*
 * Turns proxies into dialers and wraps dialers for other callers. A by-name dial looks up the
 * proxy, builds a tracked dialer for it and passes the call on; that dialer fills inner metadata,
 * opens a stream or packet relay through the proxy and, if a manager is installed, wraps the
 * result in a tracker. The endpoint and slow-down dialers only reshape or delay calls to the
 * dialer they hold. Since these are coroutines, whatever a pending dial uses is kept alive by its
 * own frame.
 */
#include "component/proxydialer/proxydialer.hpp"

#include "component/proxydialer/statistic.hpp"
#include "net/conn/bind_packet_conn.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace krav::component::proxydialer {

namespace {

// The dynamic type's name, "<nil>" for none.
std::string TypeNameOf(const ::krav::Tunnel* t) {
  if (!t) return "<nil>";
  // Dereferencing gives the dynamic type, as Tunnel is polymorphic; the pointer itself would name
  // only the static one.
  const char* mangled = typeid(*t).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : mangled;
  // The demangled text is malloc'ed by the call and already copied into name; free accepts null
  // when demangling failed.
  std::free(plain);
  return name;
}

Metadata InnerMetadata() {
  Metadata m;
  m.Type = Type::INNER;
  return m;
}

// Shared by both UDP paths. The arguments are taken by value so that the coroutine owns them while
// it is suspended. The network is set on its own copy of the metadata, which the caller does not
// see.
awaitable<Result<PacketConnPtr>> listenPacket(std::shared_ptr<ProxyAdapter> proxy, bool statistic,
                                              ContextPtr ctx, Metadata metadata) {
  metadata.NetWork = NetWork::UDP;
  auto pc = co_await proxy->ListenPacketContext(ctx, metadata);
  if (!pc.ok()) co_return pc.error();
  PacketConnPtr conn = std::move(*pc);
  if (statistic) {
    // Without a manager the connection is passed on untracked.
    if (auto manager = statisticManager())
      conn = manager->NewUDPTracker(std::move(conn), metadata, nullptr, 0, 0, false);
  }
  co_return conn;
}

}  // namespace

std::shared_ptr<proxyDialer> New(std::shared_ptr<ProxyAdapter> proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

awaitable<Result<StreamConnPtr>> proxyDialer::DialContext(ContextPtr ctx, std::string network,
                                                          std::string address) {
  // Copied before the first suspension, after which this is no longer used: the dialer may be
  // released while the dial is pending.
  auto proxy = this->proxy;
  const bool statistic = this->statistic;
  Metadata metadata = InnerMetadata();
  if (Error e = metadata.SetRemoteAddress(address)) co_return e;

  // Any name containing "udp", such as "udp4", takes the packet path; ListenPacket below is
  // stricter and wants it as the prefix.
  if (network.find("udp") == std::string::npos) {
    auto conn = co_await proxy->DialContext(ctx, metadata);
    if (!conn.ok()) co_return conn.error();
    ConnPtr c = std::move(*conn);
    if (statistic) {
      if (auto manager = statisticManager()) c = manager->NewTCPTracker(std::move(c), metadata, nullptr, 0, 0, false);
    }
    co_return StreamConnPtr(std::move(c));
  }

  // Needed here as well, since listenPacket changes only its copy and this one goes on to
  // ResolveUDP and UDPAddr.
  metadata.NetWork = NetWork::UDP;
  auto pc = co_await listenPacket(proxy, statistic, ctx, metadata);
  if (!pc.ok()) co_return pc.error();
  PacketConnPtr conn = std::move(*pc);
  // The relay is bound to one IP address, so a domain name must be resolved first, through the
  // connection just opened.
  if (!metadata.Resolved()) {
    Status resolved = co_await conn->ResolveUDP(ctx, metadata);
    if (!resolved.ok()) {
      // Closed explicitly, because a tracked connection stays among the live ones until it is
      // closed.
      conn->Close();
      co_return resolved.error();
    }
  }
  co_return StreamConnPtr(net::NewBindPacketConn(std::move(conn), metadata.UDPAddr()));
}

awaitable<Result<DatagramConnPtr>> proxyDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                             std::string address, AddrPort rAddrPort) {
  (void)address;
  if (network.rfind("udp", 0) != 0)
    co_return errorf("proxyDialer only support udp network, but got: {}", network);
  Metadata metadata = InnerMetadata();
  // The target is already an IP address and port, so nothing is parsed or resolved here.
  metadata.DstIP = rAddrPort.addr;
  metadata.DstPort = rAddrPort.port;
  auto pc = co_await listenPacket(proxy, statistic, std::move(ctx), std::move(metadata));
  if (!pc.ok()) co_return pc.error();
  co_return DatagramConnPtr(std::move(*pc));
}

std::shared_ptr<byNameProxyDialer> NewByName(std::string proxyName, TunnelPtr tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

Result<std::shared_ptr<proxyDialer>> byNameProxyDialer::Lookup() const {
  // A null tunnel also fails the cast and is reported as "<nil>".
  auto* table = dynamic_cast<Tunnel*>(tunnel.get());
  if (!table) return errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: {}", TypeNameOf(tunnel.get()));
  // Holding the shared table keeps the iterator valid if an apply replaces it meanwhile; the new
  // dialer then shares ownership of the proxy itself.
  auto proxies = table->Proxies();
  if (!proxies) return errorf("proxyName[{}] not found", proxyName);
  auto it = proxies->find(proxyName);
  if (it == proxies->end() || !it->second) return errorf("proxyName[{}] not found", proxyName);
  return New(it->second, true);
}

awaitable<Result<StreamConnPtr>> byNameProxyDialer::DialContext(ContextPtr ctx, std::string network,
                                                                std::string address) {
  auto d = Lookup();
  if (!d.ok()) co_return d.error();
  // Kept in a local because nothing else owns this dialer, and it must outlive the call awaited
  // below.
  auto dialer = std::move(*d);
  co_return co_await dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

awaitable<Result<DatagramConnPtr>> byNameProxyDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                                   std::string address, AddrPort rAddrPort) {
  auto d = Lookup();
  if (!d.ok()) co_return d.error();
  auto dialer = std::move(*d);
  co_return co_await dialer->ListenPacket(std::move(ctx), std::move(network), std::move(address),
                                          std::move(rAddrPort));
}

EndpointDialerPtr NewEndpointDialer(std::shared_ptr<::krav::Dialer> dialer) {
  return std::make_shared<endpointDialer>(std::move(dialer));
}

awaitable<Result<StreamConnPtr>> endpointDialer::DialContext(ContextPtr ctx, std::string network,
                                                             SocksAddr destination) {
  // The local copy keeps the inner dialer alive if this adapter is released during the dial.
  auto dialer = cDialer;
  std::string address = destination.String();
  co_return co_await dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

awaitable<Result<DatagramConnPtr>> endpointDialer::ListenPacket(ContextPtr ctx, SocksAddr destination) {
  auto dialer = cDialer;
  // Named first: g++ 12 may destroy an aggregate temporary of a co_await
  // expression twice.
  AddrPort remote{destination.Ip(), destination.Port()};
  co_return co_await dialer->ListenPacket(std::move(ctx), "udp", "", std::move(remote));
}

std::shared_ptr<SlowDownDialer> NewSlowDownDialer(std::shared_ptr<::krav::Dialer> dialer,
                                                  slowdown::SlowDownPtr slowdown) {
  return std::make_shared<SlowDownDialer>(std::move(dialer), std::move(slowdown));
}

awaitable<Result<StreamConnPtr>> SlowDownDialer::DialContext(ContextPtr ctx, std::string network,
                                                             std::string address) {
  // The captures are copies and are not moved out, so every call of op starts a fresh dial with
  // the same arguments. The lambda is no coroutine itself; it returns the awaitable of the inner
  // dial.
  std::function<awaitable<Result<StreamConnPtr>>()> op = [d = dialer, ctx, network, address] {
    return d->DialContext(ctx, network, address);
  };
  co_return co_await slowdown::Do<StreamConnPtr>(Slowdown, ctx, std::move(op));
}

awaitable<Result<DatagramConnPtr>> SlowDownDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                                std::string address, AddrPort rAddrPort) {
  // Built like the op in DialContext; both wait on the same Slowdown, so stream and packet dials
  // share its state.
  std::function<awaitable<Result<DatagramConnPtr>>()> op = [d = dialer, ctx, network, address, rAddrPort] {
    return d->ListenPacket(ctx, network, address, rAddrPort);
  };
  co_return co_await slowdown::Do<DatagramConnPtr>(Slowdown, ctx, std::move(op));
}

}  // namespace krav::component::proxydialer
