#include "adapter/group/fallback.hpp"

#include "common/json.hpp"

namespace krav::adapter::group {

namespace {

awaitable<void> BaseHealthCheck(std::shared_ptr<GroupBase> g) { co_await g->healthCheck(); }

}  // namespace

Fallback::Fallback(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers) {
  auto base = baseOption(option, AdapterType::Fallback, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(base);
  if (!filters.ok()) return filters.error();
  return std::make_shared<Fallback>(option, std::move(base), std::move(*filters));
}

std::string Fallback::fixed() const {
  std::lock_guard l(mu_);
  return selected_;
}

ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  for (const auto& m : *members) {
    const std::string sel = fixed();
    if (!sel.empty()) {
      if (m->Name() != sel) continue;
      if (m->AliveForTestUrl(testUrl_)) return m;
      std::lock_guard l(mu_);
      if (selected_ == sel) selected_.clear();
      continue;
    }
    if (m->AliveForTestUrl(testUrl_)) return m;
  }
  return members->front();
}

std::string Fallback::Now() { return findAliveProxy(false)->Name(); }

awaitable<::krav::Status> Fallback::Set(std::string name) {
  auto members = GetProxies(false);
  ProxyPtr member;
  for (const auto& m : *members) {
    if (m->Name() == name) {
      member = m;
      break;
    }
  }
  if (!member) co_return ErrProxyNotExist();
  {
    std::lock_guard l(mu_);
    selected_ = name;
  }
  if (!member->AliveForTestUrl(testUrl_)) {
    auto expected = utils::NewUnsignedRanges<uint16_t>(expectedStatus_);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSetTestTimeout);
    (void)co_await member->URLTest(ctx, testUrl_, expected.ok() ? *expected : StatusRanges{});
    cancel(ErrCanceled());
  }
  co_return ::krav::Status();
}

void Fallback::ForceSet(std::string name) {
  std::lock_guard l(mu_);
  selected_ = std::move(name);
}

awaitable<Result<ConnPtr>> Fallback::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = findAliveProxy(true);
  auto me = self();
  HealthCheckAction action = [me] { return BaseHealthCheck(me); };
  co_return co_await dialThrough(me, member, ctx, metadata, std::move(action));
}

awaitable<Result<PacketConnPtr>> Fallback::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = findAliveProxy(true);
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  co_return appendPacketChain(std::move(pc), *this);
}

bool Fallback::SupportUDP() const { return !disableUDP_ && findAliveProxy(false)->SupportUDP(); }

bool Fallback::IsL3Protocol(const Metadata& metadata) const {
  return findAliveProxy(false)->IsL3Protocol(metadata);
}

ProxyPtr Fallback::Unwrap(const Metadata&, bool touch) { return findAliveProxy(touch); }

Result<std::string> Fallback::MarshalJSON() const {
  boost::json::array all;
  for (const auto& n : memberNames()) all.emplace_back(n);
  // "now" first: finding the member may clear a dead fixed one.
  const std::string now = findAliveProxy(false)->Name();
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["expectedStatus"] = expectedStatus_;
  o["fixed"] = fixed();
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["now"] = now;
  o["testUrl"] = testUrl_;
  o["type"] = std::string(String(Type()));
  return json::Write(o);
}

}  // namespace krav::adapter::group
