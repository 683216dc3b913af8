#include "adapter/group/selector.hpp"

#include "common/json.hpp"

namespace krav::adapter::group {

Selector::Selector(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(option.DisableUDP),
      selected_(EmptyFallback()->Name()),
      testUrl_(option.URL) {}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers) {
  auto base = baseOption(option, AdapterType::Selector, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(base);
  if (!filters.ok()) return filters.error();
  return std::make_shared<Selector>(option, std::move(base), std::move(*filters));
}

std::string Selector::selected() const {
  std::lock_guard l(mu_);
  return selected_;
}

ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  auto name = selected();
  for (const auto& m : *members)
    if (m->Name() == name) return m;
  return members->front();
}

std::string Selector::Now() { return selectedProxy(false)->Name(); }

awaitable<::krav::Status> Selector::Set(std::string name) {
  auto members = GetProxies(false);
  for (const auto& m : *members) {
    if (m->Name() == name) {
      std::lock_guard l(mu_);
      selected_ = std::move(name);
      co_return ::krav::Status();
    }
  }
  co_return ErrProxyNotExist();
}

void Selector::ForceSet(std::string name) {
  std::lock_guard l(mu_);
  selected_ = std::move(name);
}

awaitable<Result<ConnPtr>> Selector::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = selectedProxy(true);
  auto c = co_await member->DialContext(ctx, metadata);
  if (c.ok()) (*c)->AppendToChains(*this);
  co_return c;
}

awaitable<Result<PacketConnPtr>> Selector::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = selectedProxy(true);
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  co_return appendPacketChain(std::move(pc), *this);
}

bool Selector::SupportUDP() const { return !disableUDP_ && selectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const Metadata& metadata) const { return selectedProxy(false)->IsL3Protocol(metadata); }

ProxyPtr Selector::Unwrap(const Metadata&, bool touch) { return selectedProxy(touch); }

Result<std::string> Selector::MarshalJSON() const {
  boost::json::array all;
  for (const auto& n : memberNames()) all.emplace_back(n);
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["now"] = selectedProxy(false)->Name();
  o["testUrl"] = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  o["type"] = std::string(String(Type()));
  return json::Write(o);
}

}  // namespace krav::adapter::group
