// The resolver's process-wide values: the main resolver, the host mapper,
// the DNS service, the proxy-server, direct and system resolvers, and the
// IPv6, system-hosts and IP4P switches. The configuration apply writes them
// all but the system resolver, which the DNS subsystem installs once at
// start (dns::Start) together with its facade as the dialer's look-up.
// Without them (lower-layer tests) the slots stay empty and the dialer's
// getaddrinfo look-up serves.
//
// The switches and the proxy-server host resolver are the dialer's own
// values (component/dialer/resolver.hpp): this facade writes through to
// them so there is one value each. The static hosts table is the tunnel's
// slot (tunnel::SetHosts), which the tunnel and the DNS side both read.
#pragma once

#include "component/dialer/resolver.hpp"

#include "common/conn.hpp"

#include <memory>
#include <span>
#include <vector>
#include <string>

namespace krav::component::resolver {

using dialer::ResolverPtr;

// A resolver with pooled upstream connections and an answer cache.
class Resolver : public dialer::Resolver {
 public:
  // Drops the pooled upstream connections; returns at once.
  virtual void ResetConnection() = 0;
  // Empties the answer cache; nothing for a resolver without one.
  virtual void ClearCache() {}
};
using MainResolverPtr = std::shared_ptr<Resolver>;

// The host mapper: fake-IP pools and the IP -> host mapping cache.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  // Each fake-IP pool saves its state in its store.
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// The DNS service that the local DNS server answers with.
class Service {
 public:
  virtual ~Service() = default;
};
using ServicePtr = std::shared_ptr<Service>;

// DNS relaying for the layers below the DNS subsystem (the `dns` adapter,
// DNS hijacking): whole messages answered by the installed service.
class DnsRelay {
 public:
  virtual ~DnsRelay() = default;
  // DNS over a stream with two-byte length prefixes until the client
  // stops; the connection is closed at the end.
  virtual awaitable<Status> RelayConn(ContextPtr ctx, StreamConnPtr conn) = 0;
  // One query's packed answer, cut to maxSize bytes (0: no limit); an
  // error when the query does not parse.
  virtual awaitable<Result<std::vector<uint8_t>>> RelayPacket(ContextPtr ctx, std::span<const uint8_t> query,
                                                              size_t maxSize) = 0;
};
using DnsRelayPtr = std::shared_ptr<DnsRelay>;
// Installed once by the DNS subsystem at start; null until then.
void SetDnsRelay(DnsRelayPtr relay);
DnsRelayPtr DefaultDnsRelay();

// IPv6 answers disabled (true) or served.
void SetDisableIPv6(bool disabled);
bool DisableIPv6();

// IP4P conversion of dialed addresses.
void SetIP4PEnable(bool enabled);
bool IP4PEnable();

// Whether the system's hosts file is consulted; false at start.
void SetUseSystemHosts(bool use);
bool UseSystemHosts();

// The slots; null clears one. Safe from any thread.
void SetDefaultResolver(MainResolverPtr resolver);
MainResolverPtr DefaultResolver();
void SetDefaultHostMapper(EnhancerPtr mapper);
EnhancerPtr DefaultHostMapper();
void SetDefaultService(ServicePtr service);
ServicePtr DefaultService();
// Written through to the dialer's proxy-server host resolver.
void SetProxyServerHostResolver(ResolverPtr resolver);
ResolverPtr ProxyServerHostResolver();
void SetDirectHostResolver(ResolverPtr resolver);
ResolverPtr DirectHostResolver();
// The system resolver: installed once at start by the DNS subsystem; it
// answers whenever the given resolver is not usable.
void SetSystemResolver(MainResolverPtr resolver);
MainResolverPtr SystemResolver();

// Asks the installed main resolver and the system resolver (each on a task
// of its own) to drop their pooled upstream connections; returns at once.
void ResetConnection();
// The same for their answer caches.
void ClearCache();

}  // namespace krav::component::resolver
