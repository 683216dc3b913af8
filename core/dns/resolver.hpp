// The resolvers of one DNS configuration: the main resolver with its
// fallback and policy name servers, the optional proxy-server and direct
// resolvers, and the default resolver that resolves the host names of the
// other name servers. Each keeps its own answer cache, coalesces identical
// questions in flight and races its servers.
#pragma once

#include "common/singleflight/singleflight.hpp"
#include "component/resolver/ech_lookup.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/cache.hpp"
#include "dns/client.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace krav::dns {

// A resolver as the facade and the DNS service use it; its HTTPS-record
// side gives the ECH options their configuration.
class MessageResolver : public component::resolver::Resolver, public component::resolver::ECHConfigLookup {
 public:
  // Answers one message, cache first.
  virtual awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) = 0;
  // The cached reply ExchangeContext would give at once (an expired one
  // with TTL 1, its refresh started); nullopt when it would have to ask.
  virtual std::optional<Msg> CachedReply(const Msg&) { return std::nullopt; }
  // ExchangeContext for a query CachedReply has just missed: the cache is
  // not looked at again.
  virtual awaitable<Result<Msg>> ExchangeMissed(ContextPtr ctx, const Msg& query) {
    return ExchangeContext(std::move(ctx), query);
  }
  virtual void ClearCache() = 0;
  // The ECH parameter of the first HTTPS answer record of host that carries
  // one (host made fully qualified), or "no ECH config found in DNS
  // records".
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host);
  awaitable<Result<std::vector<uint8_t>>> LookupECHConfigList(ContextPtr ctx, std::string fqdn) override {
    co_return co_await ResolveECH(std::move(ctx), std::move(fqdn));
  }
};
using MessageResolverPtr = std::shared_ptr<MessageResolver>;

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  // The clients for the domain; empty when the policy does not apply.
  virtual ClientList Match(const std::string& domain) const = 0;
};
using PolicyPtr = std::shared_ptr<const dnsPolicy>;

// What tests change: the wall clock of the caches and TTLs.
struct ResolverOptions {
  NowFunc now;
};

class Resolver final : public MessageResolver, public std::enable_shared_from_this<Resolver> {
 public:
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  std::optional<Msg> CachedReply(const Msg& query) override;
  awaitable<Result<Msg>> ExchangeMissed(ContextPtr ctx, const Msg& query) override;
  bool Invalid() const override { return !main.empty(); }
  awaitable<Result<component::dialer::IpList>> LookupIP(ContextPtr ctx, std::string host) override;
  awaitable<Result<component::dialer::IpList>> LookupIPv4(ContextPtr ctx, std::string host) override;
  awaitable<Result<component::dialer::IpList>> LookupIPv6(ContextPtr ctx, std::string host) override;
  void ClearCache() override;
  void ResetConnection() override;

  bool ipv6 = false;
  std::chrono::milliseconds ipv6Timeout{0};
  ClientList main;
  ClientList fallback;
  std::vector<DomainMatcherPtr> fallbackDomainFilters;
  std::vector<IpMatcherPtr> fallbackIPFilters;
  // The outcome of one exchange as the coalesced callers receive it.
  // No message is made for a failure (nor for the coalescing group's empty
  // slot): an ldns packet costs several allocations.
  struct Exchanged {
    Exchanged() {}  // (a member initializer would leave it unknown here whether one can be made)
    std::optional<Msg> reply;
    Error err;
    int attempt{};  // which try of this caller's failed
  };
  singleflight::Group<Exchanged> group;
  CachePtr cache;
  std::vector<PolicyPtr> policy;
  std::shared_ptr<Resolver> defaultResolver;
  NowFunc now;

  ClientList matchPolicy(const Msg& query) const;
  bool shouldOnlyQueryFallback(const Msg& query) const;
  awaitable<Result<Msg>> exchangeWithoutCache(ContextPtr ctx, const Msg& query);
  awaitable<Result<component::dialer::IpList>> lookupIP(ContextPtr ctx, std::string host, uint16_t qtype);

  WallTime Now() const { return now ? now() : WallClock::now(); }
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The set of one configuration; every query operation is the main
// resolver's, ClearCache and ResetConnection reach all three.
class Resolvers final : public MessageResolver {
 public:
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override {
    co_return co_await Main->ExchangeContext(std::move(ctx), query);
  }
  std::optional<Msg> CachedReply(const Msg& query) override { return Main->CachedReply(query); }
  // Main's own exchange, without a frame of this one's.
  awaitable<Result<Msg>> ExchangeMissed(ContextPtr ctx, const Msg& query) override {
    return Main->ExchangeMissed(std::move(ctx), query);
  }
  bool Invalid() const override { return Main && Main->Invalid(); }
  awaitable<Result<component::dialer::IpList>> LookupIP(ContextPtr ctx, std::string host) override {
    co_return co_await Main->LookupIP(std::move(ctx), std::move(host));
  }
  awaitable<Result<component::dialer::IpList>> LookupIPv4(ContextPtr ctx, std::string host) override {
    co_return co_await Main->LookupIPv4(std::move(ctx), std::move(host));
  }
  awaitable<Result<component::dialer::IpList>> LookupIPv6(ContextPtr ctx, std::string host) override {
    co_return co_await Main->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ClearCache() override;
  void ResetConnection() override;

  ResolverPtr Main;
  ResolverPtr ProxyResolver;   // null when not configured
  ResolverPtr DirectResolver;  // null when not configured
};
using ResolversPtr = std::shared_ptr<Resolvers>;

std::shared_ptr<Resolvers> NewResolver(Config config, ResolverOptions options = {});

}  // namespace krav::dns
