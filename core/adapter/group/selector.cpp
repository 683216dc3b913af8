/*
 * Sends connections through the member whose name is stored as the fixed name. That name is the
 * only selection state: Set changes it, and dialing and JSON output resolve it afresh against the
 * current member list through selectedProxy.
 */
#include "adapter/group/selector.hpp"

#include "common/json.hpp"

namespace krav::adapter::group {

Selector::Selector(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters)
    : SelectableGroup(option, std::move(base), std::move(filters)) {
  // Before any pick the group names its empty fallback.
  fixed_ = EmptyFallback()->Name();
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers) {
  auto base = baseOption(option, AdapterType::Selector, std::move(emptyFallback), std::move(providers));
  // Must run before base is moved into the constructor.
  auto filters = compileGroupFilters(base);
  if (!filters.ok()) return filters.error();
  return std::make_shared<Selector>(option, std::move(base), std::move(*filters));
}

// If the stored name is not in the list, the first member is used but the name is kept, so the
// pick takes effect again once that member returns. Liveness is not consulted.
ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  auto name = selected();
  for (const auto& m : *members)
    if (m->Name() == name) return m;
  return members->front();
}

awaitable<::krav::Status> Selector::Set(std::string name) { co_return fixMember(std::move(name)); }

awaitable<Result<ConnPtr>> Selector::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = selectedProxy(true);
  auto c = co_await member->DialContext(ctx, metadata);
  if (c.ok()) (*c)->AppendToChains(*this);
  co_return c;
}

Result<std::string> Selector::MarshalJSON() const {
  // The default test URL is reported as an empty string.
  const std::string url = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  return marshalGroup(selectedProxy(false)->Name(), [&url](boost::json::object& o) { o["testUrl"] = url; });
}

}  // namespace krav::adapter::group
