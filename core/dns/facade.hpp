// The process-wide resolver facade: the one way the rest of the core
// reaches DNS. It installs itself as the dialer's host lookup at start, so
// every dial resolves through it: the hosts table first, then a literal
// address, then the given resolver when it is usable, else the system
// resolver (the system client over the machine's name servers).
//
// The state slots (active resolver set, proxy-server and direct resolvers,
// enhancer, service, switches) live in component/resolver, where the layers
// below read them; the executor writes them on every configuration apply.
#pragma once

#include "common/conn.hpp"
#include "component/dialer/resolver.hpp"
#include "dns/clients.hpp"
#include "dns/resolver.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::dns {

using component::dialer::IpList;

// What a service makes of a query without waiting: the answer when it is
// there; else none, and missed when the query only waits for the upstream
// exchange (every stage before it passed the query on as it came, and the
// cache missed), so ServeMissed can take it from there.
struct NowAnswer {
  std::optional<Result<Msg>> reply;
  bool missed = false;
};

// The DNS service the local DNS server and DNS hijacking answer with; the
// executor installs it in component/resolver's service slot.
class Service : public component::resolver::Service {
 public:
  virtual awaitable<Result<Msg>> ServeMsg(ContextPtr ctx, const Msg& query) = 0;
  // The answer when it is there without waiting (a cached reply, the hosts
  // table, a fake address), the same ServeMsg would give; none when the
  // query has to wait, for ServeMsg.
  virtual NowAnswer ServeNow(const Msg&) { return {}; }
  // ServeMsg's answer to a query ServeNow has just found missed, without
  // running again the stages it passed.
  virtual awaitable<Result<Msg>> ServeMissed(ContextPtr ctx, const Msg& query) {
    return ServeMsg(std::move(ctx), query);
  }
};

// The installed service's answer; "couldn't find ip" without one.
awaitable<Result<Msg>> ServeMsg(ContextPtr ctx, const Msg& query);

// One relayed query: the service's reply (SERVFAIL with the query's id and
// question when the service fails), made a reply to the query, cut down to
// maxSize bytes with the truncation flag when maxSize is above 0. The reply
// is packed into target when it fits (the result then lies in target),
// else into a new buffer. A query that does not unpack is an error.
awaitable<Result<std::span<const uint8_t>>> relayDnsPacket(ContextPtr ctx, std::span<const uint8_t> query,
                                                          std::span<uint8_t> target, size_t maxSize,
                                                          std::vector<uint8_t>& spill);

// DNS over a stream, as over TCP: two length bytes and the message, one
// query at a time, until the client stops, sends a length above 16384 or
// stays silent beyond readTimeout (when above 0). The connection is closed
// at the end; only a failed query or write is an error.
awaitable<Status> RelayDnsConn(ContextPtr ctx, StreamConnPtr conn, std::chrono::milliseconds readTimeout);

// The lookups in the facade's order.
class FacadeLookup final : public component::dialer::HostLookup {
 public:
  awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                   component::dialer::ResolverPtr resolver) override;
  awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                   component::dialer::ResolverPtr resolver) override;
  awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr ctx, std::string host,
                                                 component::dialer::ResolverPtr resolver) override;
  std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) override;
};

// The system resolver: an empty configuration whose main list is one
// system client over servers, with 114.114.114.114:53 and 8.8.8.8:53 as
// its default list.
std::shared_ptr<Resolvers> NewSystemResolver(SystemServersPtr servers, ResolverOptions options = {},
                                             std::string port = "53");

// Builds the system resolver over resolvConf, installs it (also as the
// HTTPS-record look-up of the ECH options) and the facade as the dialer's
// host lookup. Once per process; later calls do nothing.
void Start(const std::string& resolvConf = kResolvConf);
// The same with a given system resolver, replacing an earlier one (tests).
void Install(std::shared_ptr<MessageResolver> systemResolver);

// One random address of the answers: IPv4 (IPv4-mapped counted as IPv4)
// first, IPv6 first, or of one family. "couldn't find ip: <host>" when
// there is none.
awaitable<Result<IpAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host,
                                                component::dialer::ResolverPtr resolver);
awaitable<Result<IpAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host,
                                                  component::dialer::ResolverPtr resolver);
awaitable<Result<IpAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host,
                                                  component::dialer::ResolverPtr resolver);
awaitable<Result<IpAddr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host,
                                                       component::dialer::ResolverPtr resolver);

// The system name servers that the system client must not use (the TUN
// listener's own DNS addresses).
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

// From "DISABLE_SYSTEM_HOSTS" at start: "1", "t", "T", "TRUE", "true",
// "True" disable the system hosts file.
bool SystemHostsDisabled();
bool ParseBoolEnv(const char* value);

// The caches and the pooled connections of the active and the system
// resolver, each in the background.
void ClearCache();
void ResetConnection();

}  // namespace krav::dns
