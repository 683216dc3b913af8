// Dialing through another proxy of the core (the dialer-proxy setting), the
// adapter from core dialers to the endpoint shape of protocol engines, and
// the dialer with a failure slow-down.
//
// A by-name dialer looks its proxy up in the tunnel at every dial, so it may
// be made before that proxy exists and follows every configuration apply.
// Its connections are the core's own (inbound type Inner) and are counted in
// the connection statistics.
#pragma once

#include "common/adapter.hpp"
#include "common/conn.hpp"
#include "common/netip.hpp"
#include "common/tunnel.hpp"
#include "component/slowdown/slowdown.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace krav::component::proxydialer {

using ProxyTable = std::unordered_map<std::string, ProxyPtr>;

// The tunnel with its proxy table: every proxy and group of the configuration
// it last installed.
class Tunnel : public ::krav::Tunnel {
 public:
  // The current table; an apply replaces it as a whole.
  virtual std::shared_ptr<const ProxyTable> Proxies() = 0;
};

// Dials through a proxy adapter; with statistic, the connections are tracked.
class proxyDialer final : public ::krav::Dialer {
 public:
  proxyDialer(std::shared_ptr<ProxyAdapter> proxy, bool statistic)
      : proxy(std::move(proxy)), statistic(statistic) {}

  // "udp…" networks give the proxy's packet relay bound to address, as a
  // stream; others the proxy's stream.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                std::string address) override;
  // A packet relay towards rAddrPort; address is not used.
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                  std::string address, AddrPort rAddrPort) override;

  const std::shared_ptr<ProxyAdapter> proxy;
  const bool statistic;
};

std::shared_ptr<proxyDialer> New(std::shared_ptr<ProxyAdapter> proxy, bool statistic);

// Dials through the tunnel's proxy of that name, tracked.
class byNameProxyDialer final : public ::krav::Dialer {
 public:
  byNameProxyDialer(std::string proxyName, TunnelPtr tunnel)
      : proxyName(std::move(proxyName)), tunnel(std::move(tunnel)) {}

  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                std::string address) override;
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                  std::string address, AddrPort rAddrPort) override;

  const std::string proxyName;
  const TunnelPtr tunnel;

 private:
  Result<std::shared_ptr<proxyDialer>> Lookup() const;
};

std::shared_ptr<byNameProxyDialer> NewByName(std::string proxyName, TunnelPtr tunnel);

// The dialer shape of the network toolkit's protocol engines.
class EndpointDialer {
 public:
  virtual ~EndpointDialer() = default;
  virtual awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                        SocksAddr destination) = 0;
  virtual awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, SocksAddr destination) = 0;
};
using EndpointDialerPtr = std::shared_ptr<EndpointDialer>;

class endpointDialer final : public EndpointDialer {
 public:
  explicit endpointDialer(std::shared_ptr<::krav::Dialer> dialer) : cDialer(std::move(dialer)) {}

  // Dials "host:port" (the domain name when there is one, else the IP).
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                SocksAddr destination) override;
  // "udp" with any local address, towards the destination's IP and port.
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, SocksAddr destination) override;

  const std::shared_ptr<::krav::Dialer> cDialer;
};

EndpointDialerPtr NewEndpointDialer(std::shared_ptr<::krav::Dialer> dialer);

// A dialer whose dials run under a failure slow-down, shared by every dial
// that uses the same SlowDown.
class SlowDownDialer final : public ::krav::Dialer {
 public:
  SlowDownDialer(std::shared_ptr<::krav::Dialer> dialer, slowdown::SlowDownPtr slowdown)
      : dialer(std::move(dialer)), Slowdown(std::move(slowdown)) {}

  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                std::string address) override;
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                  std::string address, AddrPort rAddrPort) override;

  const std::shared_ptr<::krav::Dialer> dialer;
  const slowdown::SlowDownPtr Slowdown;
};

std::shared_ptr<SlowDownDialer> NewSlowDownDialer(std::shared_ptr<::krav::Dialer> dialer,
                                                  slowdown::SlowDownPtr slowdown);

}  // namespace krav::component::proxydialer
