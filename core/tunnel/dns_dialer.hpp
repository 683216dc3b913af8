// The dialer of the DNS clients: how a name server is reached, directly,
// bound to an interface, through a named proxy, or through the rules as a
// user connection would be. Proxied connections are Inner connections:
// logged with the tunnel's decision lines and listed in the statistics,
// but their bytes stay out of the traffic totals.
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/dialer/resolver.hpp"

#include <memory>
#include <string>

namespace krav::tunnel {

using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

class DNSDialer {
 public:
  // resolver resolves the name server's host (null: the system resolver);
  // proxyName is a proxy, "RULES", an interface name or empty.
  DNSDialer(component::dialer::ResolverPtr resolver, ProxyAdapterPtr proxyAdapter, std::string proxyName)
      : r(std::move(resolver)), proxyAdapter(std::move(proxyAdapter)), proxyName(std::move(proxyName)) {}

  // network: a text containing "tcp" gives a stream, anything else a
  // connected datagram socket seen as a stream; address: "host:port".
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) const;
  // A packet socket to the address (its host resolved first).
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) const;

  const component::dialer::ResolverPtr r;
  const ProxyAdapterPtr proxyAdapter;
  const std::string proxyName;
};
using DNSDialerPtr = std::shared_ptr<const DNSDialer>;

DNSDialerPtr NewDNSDialer(component::dialer::ResolverPtr resolver, ProxyAdapterPtr proxyAdapter,
                          std::string proxyName);

}  // namespace krav::tunnel
