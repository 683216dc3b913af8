// Name resolution as the dialer needs it.
//
// The DNS subsystem owns the resolvers, the hosts table and the IPv6 switch;
// it installs its lookups here at start (SetHostLookup). Until then, and
// whenever none is installed, the system lookup below serves: IP literals,
// the given resolver when it is usable, else the system's resolver
// (getaddrinfo, run on the blocking pool).
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace krav::component::dialer {

using IpList = std::vector<IpAddr>;

// A resolver of the core with its name servers and cache.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // True when the resolver has name servers, so that it can be used.
  virtual bool Invalid() const = 0;
  virtual awaitable<Result<IpList>> LookupIP(ContextPtr ctx, std::string host) = 0;
  virtual awaitable<Result<IpList>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
  virtual awaitable<Result<IpList>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The lookups by address family; resolver may be null.
class HostLookup {
 public:
  virtual ~HostLookup() = default;
  virtual awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                           ResolverPtr resolver) = 0;
  virtual awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                           ResolverPtr resolver) = 0;
  virtual awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr ctx, std::string host,
                                                         ResolverPtr resolver) = 0;
  // The IP4P conversion of a dialed address and port.
  virtual std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) = 0;
};
using HostLookupPtr = std::shared_ptr<HostLookup>;

// Installs the lookups; null restores the system lookup.
void SetHostLookup(HostLookupPtr lookup);

awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr resolver);
awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr resolver);
awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr resolver);
std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port);

// The resolver for the host names of proxy servers; null while DNS is off.
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr resolver);

// The system lookup. The IPv6 switch starts off: IPv6 lookups fail with
// "ipv6 disabled" and dual lookups give IPv4 only. IP4P conversion starts off.
class SystemHostLookup final : public HostLookup {
 public:
  awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                   ResolverPtr resolver) override;
  awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                   ResolverPtr resolver) override;
  awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr ctx, std::string host,
                                                 ResolverPtr resolver) override;
  std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) override;
};
void SetIPv6(bool enabled);
bool IPv6Enabled();
void SetIP4PConvert(bool enabled);

// getaddrinfo for one family (AF_INET, AF_INET6 or AF_UNSPEC) on the blocking
// pool; the context ends the wait (the look-up itself runs to its end).
awaitable<Result<IpList>> SystemLookup(ContextPtr ctx, std::string host, int family);

// The errors of literals of the wrong family and of IPv6 while it is off.
const Error& ErrIPVersion();    // "ip version error"
const Error& ErrIPv6Disabled(); // "ipv6 disabled"

}  // namespace krav::component::dialer
