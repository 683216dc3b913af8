// The load-balance group: connections are spread over the live members by
// consistent hashing of the destination, round robin, or sticky sessions
// keyed by source and destination. It has no user choice.
#pragma once

#include "adapter/group/groupbase.hpp"
#include "common/lru/lru.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace krav::adapter::group {

// The strategy: picks a member of a never-empty list for a connection.
using strategyFn = std::function<ProxyPtr(const ProxyList& proxies, const Metadata& metadata, bool touch)>;

// The destination key: an IP literal host as it is, another host by its
// registrable domain, else the destination IP, else "".
std::string getKey(const Metadata* metadata);
// The source IP text followed by getKey.
std::string getKeyWithSrcAndDst(const Metadata* metadata);
// Jump consistent hash of key into [0, buckets).
int32_t jumpHash(uint64_t key, int32_t buckets);

// Strategies by name; the clock is the wall clock in nanoseconds since the
// Unix epoch (tests replace it).
strategyFn strategyConsistentHashing(std::string url);
strategyFn strategyRoundRobin(std::string url);
strategyFn strategyStickySessions(std::string url, lru::NowFunc now = nullptr);

const Error& errStrategy();  // "unsupported strategy"

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters, strategyFn strategy);

  // No current member: the member for an empty connection, without touching.
  std::string Now() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const Metadata& metadata) const override;
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;
  Result<std::string> MarshalJSON() const override;

  const std::string& testUrl() const { return testUrl_; }

 private:
  ProxyPtr pick(const Metadata& metadata, bool touch) const;

  const bool disableUDP_;
  const strategyFn strategyFn_;
  const std::string testUrl_;
  const std::string expectedStatus_;
};

// "%w: %s" with errStrategy and the text for an unknown strategy.
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    ProviderList providers, std::string_view strategy);

}  // namespace krav::adapter::group
