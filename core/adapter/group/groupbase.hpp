// Proxy groups: adapters that forward each connection to one of their
// members. GroupBase is what select, url-test, fallback and load-balance
// share: identity, members gathered from providers through name filters and
// type exclusions (cached per provider versions), the group URL test and
// the dial-failure counter that starts a health check of the providers.
//
// Members always come from providers; a group's own `proxies` list is a
// compatible provider that comes first.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/provider/provider.hpp"
#include "common/regexp.hpp"
#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "common/utils/ranges.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::adapter::group {

using ProxyList = std::vector<ProxyPtr>;
using ProxyListPtr = std::shared_ptr<const ProxyList>;
using ProviderList = std::vector<provider::ProxyProviderPtr>;
using StatusRanges = utils::IntRanges<uint16_t>;
using DelayMap = std::map<std::string, uint16_t>;

// The process-wide default test URL (groups without `url` use it); the
// bridge replaces it with the test URL of every setup it applies.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// What the configuration loader, the bridge and the controller see of a
// group (reach it with dynamic_cast from the Proxy's Adapter()).
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  // The member the group would use now.
  virtual std::string Now() = 0;
  // The members, without touching the providers.
  virtual ProxyListPtr Proxies() = 0;
  virtual const ProviderList& Providers() const = 0;
  virtual void Touch() = 0;
  // Tests every member at once; "get delay: all proxies timeout" when none
  // answered.
  virtual awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, StatusRanges expected) = 0;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
};

// Groups whose member a user may pick: select, url-test and fallback.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // "proxy not exist" when no current member has the name.
  virtual awaitable<::krav::Status> Set(std::string name) = 0;
  virtual void ForceSet(std::string name) = 0;
};

// The "proxy not exist" error of Set.
const Error& ErrProxyNotExist();

// A `proxy-groups` entry.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;

  void describe(structure::Fields& v);
};

struct GroupBaseOption {
  std::string Name;
  AdapterType Type = AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int64_t TestTimeout = 0;     // ms; 0 means 5000
  int64_t MaxFailedTimes = 0;  // 0 means 5
  ProxyPtr EmptyFallback;
  ProviderList Providers;
};

// The base settings of a group of type tp from its entry.
GroupBaseOption baseOption(const GroupCommonOption& option, AdapterType tp, ProxyPtr emptyFallback,
                           ProviderList providers);

// Backquote-separated patterns, each compiled as it is (an empty piece
// matches every name). The error names the bad pattern.
Result<std::vector<regexp::RegexpPtr>> compileFilters(std::string_view text);

struct CompiledFilters {
  std::vector<regexp::RegexpPtr> filter;
  std::vector<regexp::RegexpPtr> excludeFilter;
};
// The option's filter and exclude-filter, compiled.
Result<CompiledFilters> compileGroupFilters(const GroupBaseOption& option);

class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  GroupBase(GroupBaseOption option, CompiledFilters filters);

  // The current members, never empty (the empty fallback when filters
  // leave nothing). The list is shared: do not change it.
  ProxyListPtr GetProxies(bool touch) const;

  ProxyListPtr Proxies() override { return GetProxies(false); }
  const ProviderList& Providers() const override { return providers_; }
  void Touch() override;
  awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, StatusRanges expected) override;
  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  const ProxyPtr& EmptyFallback() const { return emptyFallback_; }

  // Health-checks every provider at once and waits; returns at once while
  // another such check runs. Clears the failure count when done.
  awaitable<void> healthCheck();

  using HealthCheckAction = std::function<awaitable<void>()>;
  // Counts a failed dial through a member of type tp on a task of its own.
  void onDialFailed(AdapterType tp, Error err, HealthCheckAction action);
  void onDialSuccess();

  // For tests: dial failures counted in the current window.
  int64_t failedTimes() const { return failedTimes_.load(); }
  bool failedTesting() const { return failedTesting_.load(); }

 protected:
  // The group alive for background tasks.
  std::shared_ptr<GroupBase> self() { return std::static_pointer_cast<GroupBase>(shared_from_this()); }
  // The members' names, in order.
  std::vector<std::string> memberNames() const;

 private:
  ProxyList collect() const;
  static awaitable<void> countFailure(std::shared_ptr<GroupBase> self, Error err, HealthCheckAction action);

  const bool hidden_;
  const std::string icon_;
  const std::vector<regexp::RegexpPtr> filterRegs_;
  const std::vector<regexp::RegexpPtr> excludeFilterRegs_;
  const std::optional<std::vector<std::string>> excludeTypeArray_;
  const ProviderList providers_;

  // Held across the health check that a failure starts.
  AsyncMutex failedTestMux_;
  // Atomic: onDialSuccess clears it without the lock.
  std::atomic<int64_t> failedTimes_{0};
  TimePoint failedTime_{};
  std::atomic<bool> failedTesting_{false};
  const int64_t testTimeout_;
  const int64_t maxFailedTimes_;
  const ProxyPtr emptyFallback_;

  mutable std::mutex getProxiesMutex_;
  mutable std::vector<uint32_t> providerVersions_;
  mutable ProxyListPtr providerProxies_;
};

// What the select, url-test and fallback groups share: the member a user
// fixed (by name), the UDP switch, the test URL and expected status, and
// the overrides that all ask the member connections go through now.
class SelectableGroup : public GroupBase, public SelectAble {
 public:
  std::string Now() override { return current(false)->Name(); }
  // Fixes the name without checking it (stored selections at start).
  void ForceSet(std::string name) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;

  // The fixed member's name ("" when none is fixed).
  std::string fixed() const;
  const std::string& testUrl() const { return testUrl_; }

 protected:
  SelectableGroup(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters);

  // The member connections go through now; touch marks the providers used.
  virtual ProxyPtr current(bool touch) const = 0;
  // Called after the fixed name changed.
  virtual void fixedChanged() const {}

  // The current member of that name; null when there is none.
  ProxyPtr memberNamed(std::string_view name) const;
  // Fixes name when it is a current member, else "proxy not exist".
  ::krav::Status fixMember(std::string name);
  // Clears the fixed name when it is still expected (a dead fixed member).
  void clearFixed(const std::string& expected) const;
  // The group's JSON: "all", "emptyFallback", "hidden", "icon", "now" and
  // "type", with the keys extra adds, written in key order.
  Result<std::string> marshalGroup(const std::string& now,
                                   const std::function<void(boost::json::object&)>& extra) const;

  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  mutable std::mutex mu_;  // fixed_, and what a group keeps with it
  mutable std::string fixed_;
};

// Dials through member and, on the outcome, feeds the group's failure
// counter: a failure is reported, a success appends the group to the
// chain, and a connection that still has its handshake to send reports
// the outcome of its first write.
awaitable<Result<ConnPtr>> dialThrough(std::shared_ptr<GroupBase> group, ProxyPtr member, ContextPtr ctx,
                                       const Metadata& metadata, GroupBase::HealthCheckAction action);

// Appends group to the chain of a successful packet connection.
Result<PacketConnPtr> appendPacketChain(Result<PacketConnPtr> pc, const ProxyAdapter& group);

}  // namespace krav::adapter::group
