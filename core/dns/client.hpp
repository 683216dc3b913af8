// The name server client contract, the name server record and the resolver
// configuration.
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/rule.hpp"
#include "common/result.hpp"
#include "dns/cache.hpp"
#include "dns/msg.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krav::dns {

// One upstream name server. Clients accept any number of exchanges at
// once; each returns when its context ends at the latest.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The server's address as the log lines show it.
  virtual std::string Address() const = 0;
  // One query, one reply. The query stays unchanged.
  virtual awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) = 0;
  // Drops pooled connections.
  virtual void ResetConnection() = 0;
};
using ClientPtr = std::shared_ptr<dnsClient>;
using ClientList = std::vector<ClientPtr>;

// "question mismatch": a reply to another question than the one asked.
const Error& ErrQuestionMismatch();

// The time-out of every race and every background exchange.
inline constexpr std::chrono::seconds QueryTimeout{5};

struct NameServer {
  // "", "udp", "tcp", "tls", "https", "quic", "dhcp", "system", "rcode" or
  // "tailscale"; "" is plain UDP.
  std::string Net;
  // host:port; the whole URL for https; the interface for dhcp; the answer
  // code for rcode; the proxy for tailscale.
  std::string Addr;
  // Set by the DNS subsystem's callers, never by the configuration parser.
  std::shared_ptr<::krav::ProxyAdapter> ProxyAdapter;
  // A proxy, "RULES" (routed by the rules), or an interface to bind to.
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  // All six fields equal (the same adapter object, the same parameters).
  bool Equal(const NameServer& other) const;
  friend bool operator==(const NameServer& a, const NameServer& b) { return a.Equal(b); }
};

// Whether a name server's parameter key holds exactly "true".
bool paramOn(const std::map<std::string, std::string>& params, const std::string& key);

// The matchers the configuration builds (GeoSite, rule sets, IP-CIDR,
// GeoIP).
using DomainMatcherPtr = std::shared_ptr<const ::krav::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const ::krav::IpMatcher>;

struct Policy {
  std::string Domain;
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<dns::NameServer> DefaultNameserver;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  unsigned IPv6Timeout = 0;  // milliseconds
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
};

}  // namespace krav::dns
