/*
 * Opens TCP and UDP connections for DNS traffic through a fixed adapter, the rules, a named proxy
 * or a direct dial. Both entry points build Metadata from the address, let Choose select the way,
 * and resolve the host where an IP is needed. Adapter connections are logged and wrapped in a
 * statistics tracker before they are returned; direct ones go straight to the dialer.
 */
#include "tunnel/dns_dialer.hpp"

#include "component/dialer/dialer.hpp"
#include "net/conn/bind_packet_conn.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

namespace krav::tunnel {

namespace {

namespace dialer = component::dialer;

// The adapter for the metadata, or none with the interface option; a name
// in the proxy table sets the special proxy.
struct Choice {
  ProxyAdapterPtr adapter;
  // Set when the rules made the choice; otherwise null, also in the log calls.
  RulePtr rule;
  dialer::Options options;
};

// Fills the destination address from the host when it has none.
awaitable<::krav::Status> ResolveDestination(const DNSDialer& d, ContextPtr ctx, Metadata& metadata) {
  // An address that is already valid is kept, so repeated calls along one dial resolve at most
  // once.
  if (metadata.DstIP.IsValid()) co_return ::krav::Status();
  auto ip = co_await ResolveIPWithResolver(ctx, metadata.Host, d.r);
  if (!ip.ok()) co_return ip.error();
  metadata.DstIP = *ip;
  co_return ::krav::Status();
}

// The order of precedence is a given adapter, then no name at all, then "RULES", then the proxy
// table. A name found nowhere is taken as a network interface: "eth0" without such a proxy yields
// no adapter and one interface option.
awaitable<Result<Choice>> Choose(const DNSDialer& d, ContextPtr ctx, Metadata& metadata) {
  Choice c;
  if (d.proxyAdapter) {
    c.adapter = d.proxyAdapter;
    co_return c;
  }
  if (d.proxyName.empty()) co_return c;
  if (d.proxyName == "RULES") {
    // The destination is resolved before matching, so the rules see an IP as well as the host.
    if (auto st = co_await ResolveDestination(d, ctx, metadata); !st.ok()) co_return st.error();
    auto route = co_await resolveMetadata(metadata);
    if (!route.ok()) co_return route.error();
    c.adapter = route->proxy;
    c.rule = route->rule;
    co_return c;
  }
  auto proxies = Proxies();
  if (auto it = proxies->find(d.proxyName); it != proxies->end() && it->second) {
    c.adapter = it->second;
    // Records the named proxy in the caller's metadata, which the adapter and the tracker receive
    // later.
    metadata.SpecialProxy = d.proxyName;
    co_return c;
  }
  c.options.push_back(dialer::WithInterface(d.proxyName));
  co_return c;
}

Error UDPUnsupported(const ProxyAdapterPtr& adapter) {
  return errorf("proxy adapter [{}] UDP is not supported", adapter->Name());
}

// Shared UDP path of DialContext and ListenPacket. It refuses an adapter without UDP before
// opening anything, and logs a failed open with the metadata and rule.
awaitable<Result<PacketConnPtr>> ListenThrough(ProxyAdapterPtr adapter, RulePtr rule, ContextPtr ctx,
                                               std::shared_ptr<Metadata> metadata) {
  if (!adapter->SupportUDP()) co_return UDPUnsupported(adapter);
  auto pc = co_await adapter->ListenPacketContext(ctx, *metadata);
  if (!pc.ok()) {
    logMetadataErr(*metadata, rule, std::dynamic_pointer_cast<Proxy>(adapter), pc.error());
    co_return pc.error();
  }
  logMetadata(*metadata, rule, **pc);
  PacketConnPtr tracked = statistic::NewUDPTracker(*pc, statistic::statisticManager(), metadata, rule, 0, 0, false);
  co_return tracked;
}

}  // namespace

DNSDialerPtr NewDNSDialer(component::dialer::ResolverPtr resolver, ProxyAdapterPtr proxyAdapter,
                          std::string proxyName) {
  return std::make_shared<const DNSDialer>(std::move(resolver), std::move(proxyAdapter), std::move(proxyName));
}

awaitable<Result<StreamConnPtr>> DNSDialer::DialContext(ContextPtr ctx, std::string network,
                                                        std::string address) const {
  auto metadata = std::make_shared<Metadata>();
  metadata->Type = Type::INNER;
  metadata->NetWork = NetWork::TCP;
  if (Error e = metadata->SetRemoteAddress(address)) co_return e;
  // A substring test, so "tcp4" and "tcp6" count as TCP, and a network without "tcp" in it is
  // handled as UDP.
  bool tcp = network.find("tcp") != std::string::npos;
  if (!tcp) {
    metadata->NetWork = NetWork::UDP;
    // UDP needs the IP early: the direct target and the bound peer address below are both built
    // from it.
    if (auto st = co_await ResolveDestination(*this, ctx, *metadata); !st.ok()) co_return st.error();
  }
  auto choice = co_await Choose(*this, ctx, *metadata);
  if (!choice.ok()) co_return choice.error();
  auto& c = *choice;
  if (tcp) {
    if (!c.adapter) {
      // The address may still hold a host name here, so the dialer gets this object's resolver to
      // look it up.
      c.options.push_back(dialer::WithResolver(r));
      co_return co_await dialer::DialContext(ctx, network, address, c.options);
    }
    // For such an adapter the destination must be an IP, so the host is resolved and then cleared,
    // leaving the address alone to be used.
    if (c.adapter->IsL3Protocol(*metadata)) {
      if (auto st = co_await ResolveDestination(*this, ctx, *metadata); !st.ok()) co_return st.error();
      metadata->Host.clear();
    }
    auto conn = co_await c.adapter->DialContext(ctx, *metadata);
    if (!conn.ok()) {
      logMetadataErr(*metadata, c.rule, std::dynamic_pointer_cast<Proxy>(c.adapter), conn.error());
      co_return conn.error();
    }
    logMetadata(*metadata, c.rule, **conn);
    StreamConnPtr tracked =
        statistic::NewTCPTracker(*conn, statistic::statisticManager(), metadata, c.rule, 0, 0, false);
    co_return tracked;
  }
  if (!c.adapter) {
    std::string target = JoinHostPort(metadata->DstIP.Unmap().String(), std::to_string(metadata->DstPort));
    co_return co_await dialer::DialContext(ctx, network, target, c.options);
  }
  auto pc = co_await ListenThrough(c.adapter, c.rule, ctx, metadata);
  if (!pc.ok()) co_return pc.error();
  // The caller expects a stream connection, so the packet connection is bound to the one resolved
  // peer.
  StreamConnPtr bound = net::NewBindPacketConn(*pc, metadata->UDPAddr());
  co_return bound;
}

awaitable<Result<DatagramConnPtr>> DNSDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                           std::string address) const {
  auto metadata = std::make_shared<Metadata>();
  metadata->Type = Type::INNER;
  metadata->NetWork = NetWork::UDP;
  if (Error e = metadata->SetRemoteAddress(address)) co_return e;
  // Resolved before the choice, because the direct branch passes the destination as an IP and
  // port.
  if (auto st = co_await ResolveDestination(*this, ctx, *metadata); !st.ok()) co_return st.error();
  auto choice = co_await Choose(*this, ctx, *metadata);
  if (!choice.ok()) co_return choice.error();
  auto& c = *choice;
  if (!c.adapter) {
    if (c.options.empty()) c.options.push_back(dialer::WithInterface(proxyName));
    auto d = dialer::NewDialer(c.options);
    co_return co_await d->ListenPacket(ctx, network, "", metadata->AddrPort());
  }
  auto pc = co_await ListenThrough(c.adapter, c.rule, ctx, metadata);
  if (!pc.ok()) co_return pc.error();
  DatagramConnPtr out = *pc;
  co_return out;
}

}  // namespace krav::tunnel
