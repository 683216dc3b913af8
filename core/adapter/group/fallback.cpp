/*
 * Sends connections through one member, looked up anew for each call so that a change in liveness
 * takes effect at once. DialContext, MarshalJSON and the overrides inherited from SelectableGroup
 * all choose through findAliveProxy, which also drops a dead fixed name, while Set stores such a
 * name for them to find. Groups are built by NewFallback.
 */
#include "adapter/group/fallback.hpp"

#include "common/json.hpp"

namespace krav::adapter::group {

namespace {

// Taking the group by value keeps it alive in the coroutine's own frame, whatever happens to the
// lambda that started it.
awaitable<void> FallbackHealthCheck(std::shared_ptr<GroupBase> g) { co_await g->healthCheck(); }

}  // namespace

Fallback::Fallback(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters)
    : SelectableGroup(option, std::move(base), std::move(filters)) {}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers) {
  auto base = baseOption(option, AdapterType::Fallback, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(base);
  // A constructor cannot return a Result, so a bad pattern has to end the build here.
  if (!filters.ok()) return filters.error();
  return std::make_shared<Fallback>(option, std::move(base), std::move(*filters));
}

ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  for (const auto& m : *members) {
    // Read again for each member: once clearFixed has run, the members after the dead one are
    // judged by liveness alone.
    const std::string sel = fixed();
    if (!sel.empty()) {
      if (m->Name() != sel) continue;
      if (m->AliveForTestUrl(testUrl_)) return m;
      clearFixed(sel);
      continue;
    }
    if (m->AliveForTestUrl(testUrl_)) return m;
  }
  // GetProxies never gives an empty list, so front() is valid.
  return members->front();
}

awaitable<::krav::Status> Fallback::Set(std::string name) {
  ProxyPtr member = memberNamed(name);
  if (!member) co_return ErrProxyNotExist();
  // The name is fixed before the test, and the test's result does not change the returned status.
  ForceSet(std::move(name));
  if (!member->AliveForTestUrl(testUrl_)) {
    auto expected = utils::NewUnsignedRanges<uint16_t>(expectedStatus_);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSetTestTimeout);
    (void)co_await member->URLTest(ctx, testUrl_, expected.ok() ? *expected : StatusRanges{});
    cancel(ErrCanceled());
  }
  co_return ::krav::Status();
}

awaitable<Result<ConnPtr>> Fallback::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = findAliveProxy(true);
  auto me = self();
  HealthCheckAction action = [me] { return FallbackHealthCheck(me); };
  co_return co_await dialThrough(me, member, ctx, metadata, std::move(action));
}

Result<std::string> Fallback::MarshalJSON() const {
  // "now" first: finding the member may clear a dead fixed one.
  const std::string now = findAliveProxy(false)->Name();
  return marshalGroup(now, [this](boost::json::object& o) {
    o["expectedStatus"] = expectedStatus_;
    o["fixed"] = fixed();
    o["testUrl"] = testUrl_;
  });
}

}  // namespace krav::adapter::group
