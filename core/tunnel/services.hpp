// What the tunnel uses of subsystems above it: the sniffer dispatcher, the
// DNS side (hosts table, fake-IP and mapped-IP reverse lookup), the process
// lookup and the providers. Each is a small interface that its subsystem
// installs at start; while none is installed the tunnel does without it (no
// sniffing, no hosts entries, no fake IPs, no process data).
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/packet.hpp"
#include "common/result.hpp"
#include "common/rule.hpp"
#include "common/tunnel.hpp"
#include "net/conn/buffered_conn.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::tunnel {

// What sniffing a stream came to.
enum class SniffResult {
  NotFound,
  Found,   // the metadata carries the sniffed name
  Closed,  // the dispatcher closed the client's stream: handling ends
};

// Finds the real domain of a flow in its first bytes.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // Peeks the stream (never consumes) and may set the flow's host.
  virtual awaitable<SniffResult> TCPSniff(net::BufferedConnPtr conn, Metadata& metadata) = 0;
  // The sender a new UDP flow uses: sender itself or a sniffing wrapper.
  virtual PacketSenderPtr UDPSniff(PacketAdapterPtr packet, PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

// One entry of the hosts table.
struct HostValue {
  bool IsDomain = false;
  std::vector<IpAddr> IPs;
  std::string Domain;

  // One of the addresses at random; an error for a domain entry.
  Result<IpAddr> RandIP() const;
};

class Hosts {
 public:
  virtual ~Hosts() = default;
  // Follows domain-valued entries; with wantDomain it stops at the first
  // domain entry. Empty unless the final entry is of the wanted kind.
  virtual std::optional<HostValue> Search(std::string_view host, bool wantDomain) const = 0;
  // Search's walk with its end: the last value reached (also when it is not
  // of the wanted kind) and whether it is. The DNS server turns an address
  // question that ends at a domain without entry into a question for it.
  struct Walked {
    std::optional<HostValue> value;
    bool found = false;
  };
  virtual Walked WalkHosts(std::string_view host, bool wantDomain) const {
    auto v = Search(host, wantDomain);
    return {v, v.has_value()};
  }
};
using HostsPtr = std::shared_ptr<Hosts>;

// The fake-IP pool and the mapping of answered addresses to names.
class ResolverEnhancer {
 public:
  virtual ~ResolverEnhancer() = default;
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const IpAddr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const IpAddr& ip) const = 0;
  // The name recorded for a fake or mapped address.
  virtual std::optional<std::string> FindHostByIP(const IpAddr& ip) const = 0;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

// The resolver's "no address" error; a dial that fails with it is not
// retried. Resolvers of the DNS subsystem return this very error.
const Error& ErrIPNotFound();  // "couldn't find ip"

struct ProcessInfo {
  uint32_t Uid = 0;
  std::string Path;
};

class ProcessFinder {
 public:
  virtual ~ProcessFinder() = default;
  // network: "tcp" or "udp"; the source end of the flow, and the address
  // the client reached (inIP invalid and inPort 0 when unknown).
  virtual Result<ProcessInfo> FindProcessName(std::string_view network, const IpAddr& ip, uint16_t port,
                                              const IpAddr& inIP, uint16_t inPort) = 0;
  virtual Result<std::string> FindPackageName(const Metadata& metadata) = 0;
};
using ProcessFinderPtr = std::shared_ptr<ProcessFinder>;

// "not support on this platform": lookups while no finder is installed.
const Error& ErrProcessNotSupported();

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Changes whenever the provider's proxies change.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider {
 public:
  virtual ~RuleProvider() = default;
  virtual std::string Name() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// Installed services; null removes one. Safe from any thread.
void SetHosts(HostsPtr hosts);
HostsPtr DefaultHosts();
void SetResolverEnhancer(ResolverEnhancerPtr enhancer);
ResolverEnhancerPtr DefaultResolverEnhancer();
void SetProcessFinder(ProcessFinderPtr finder);
ProcessFinderPtr DefaultProcessFinder();

}  // namespace krav::tunnel
