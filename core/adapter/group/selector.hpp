// The select group: every connection goes through the member a user or the
// controller picked, else through the first member. It never tests or
// abandons the pick by itself.
#pragma once

#include "adapter/group/groupbase.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace krav::adapter::group {

class Selector final : public SelectableGroup {
 public:
  Selector(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters);

  awaitable<::krav::Status> Set(std::string name) override;
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  Result<std::string> MarshalJSON() const override;

  ProxyPtr selectedProxy(bool touch) const;
  std::string selected() const { return fixed(); }

 private:
  ProxyPtr current(bool touch) const override { return selectedProxy(touch); }
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers);

}  // namespace krav::adapter::group
