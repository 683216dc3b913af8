// The fallback group: connections go through the first member, in list
// order, that is alive for the group's test URL. A fixed member is used
// while alive and dropped the first time it is found dead; fixing a dead
// member tests it at once.
#pragma once

#include "adapter/group/groupbase.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace krav::adapter::group {

class Fallback final : public SelectableGroup {
 public:
  // The limit of the test that Set runs on a dead member.
  static constexpr std::chrono::seconds kSetTestTimeout{5};

  Fallback(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters);

  // Waits for the test of a dead member (at most 5 s).
  awaitable<::krav::Status> Set(std::string name) override;
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  Result<std::string> MarshalJSON() const override;

  // The member to use; clears a fixed member found dead.
  ProxyPtr findAliveProxy(bool touch) const;

 private:
  ProxyPtr current(bool touch) const override { return findAliveProxy(touch); }
};

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers);

}  // namespace krav::adapter::group
