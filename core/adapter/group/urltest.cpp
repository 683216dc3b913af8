#include "adapter/group/urltest.hpp"

#include "common/json.hpp"

namespace krav::adapter::group {

urlTestOption urlTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTestGroup& u) { u.setTolerance(tolerance); };
}

URLTestGroup::URLTestGroup(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters)
    : GroupBase(std::move(base), std::move(filters)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus),
      disableUDP_(option.DisableUDP) {}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            ProviderList providers, std::vector<urlTestOption> options) {
  auto base = baseOption(option, AdapterType::URLTest, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(base);
  if (!filters.ok()) return filters.error();
  auto g = std::make_shared<URLTestGroup>(option, std::move(base), std::move(*filters));
  for (const auto& o : options) o(*g);
  return g;
}

std::string URLTestGroup::fixed() const {
  std::lock_guard l(mu_);
  return selected_;
}

void URLTestGroup::resetFast() const {
  std::lock_guard l(fastMu_);
  fastAt_.reset();
  fastResult_.reset();
}

ProxyPtr URLTestGroup::selectFast(bool touch) const {
  auto members = GetProxies(touch);
  const std::string sel = fixed();
  if (!sel.empty()) {
    for (const auto& m : *members) {
      if (m->AliveForTestUrl(testUrl_) && m->Name() == sel) {
        std::lock_guard l(mu_);
        fastNode_ = m;
        return m;
      }
    }
  }

  ProxyPtr current;
  {
    std::lock_guard l(mu_);
    current = fastNode_;
  }
  ProxyPtr elm = members->front();
  uint16_t minDelay = elm->LastDelayForTestUrl(testUrl_);
  bool hasCurrent = false;
  const std::string currentName = current ? current->Name() : std::string();
  for (size_t i = 0; i < members->size(); ++i) {
    const auto& m = (*members)[i];
    if (current && m->Name() == currentName) hasCurrent = true;
    if (i == 0 || !m->AliveForTestUrl(testUrl_)) continue;
    const uint16_t d = m->LastDelayForTestUrl(testUrl_);
    if (d < minDelay) {
      elm = m;
      minDelay = d;
    }
  }
  if (!current || !hasCurrent || !current->AliveForTestUrl(testUrl_) ||
      uint32_t(current->LastDelayForTestUrl(testUrl_)) > uint32_t(elm->LastDelayForTestUrl(testUrl_)) + tolerance_) {
    current = elm;
  }
  std::lock_guard l(mu_);
  fastNode_ = current;
  return current;
}

ProxyPtr URLTestGroup::fast(bool touch) const {
  ProxyPtr chosen;
  bool shared = false;
  {
    std::lock_guard l(fastMu_);
    const auto now = Clock::now();
    if (fastAt_ && fastResult_ && now - *fastAt_ < kFastWindow) {
      chosen = fastResult_;
      shared = true;
    } else {
      chosen = selectFast(touch);
      fastResult_ = chosen;
      fastAt_ = Clock::now();
    }
  }
  if (shared && touch) {
    for (const auto& p : Providers()) p->Touch();
  }
  return chosen;
}

std::string URLTestGroup::Now() { return fast(false)->Name(); }

awaitable<::krav::Status> URLTestGroup::Set(std::string name) {
  auto members = GetProxies(false);
  for (const auto& m : *members) {
    if (m->Name() == name) {
      {
        std::lock_guard l(mu_);
        selected_ = std::move(name);
      }
      resetFast();
      co_return ::krav::Status();
    }
  }
  co_return ErrProxyNotExist();
}

void URLTestGroup::ForceSet(std::string name) {
  {
    std::lock_guard l(mu_);
    selected_ = std::move(name);
  }
  resetFast();
}

awaitable<void> URLTestGroup::healthCheck() {
  resetFast();
  co_await GroupBase::healthCheck();
  resetFast();
}

awaitable<void> URLTestGroup::HealthCheckOf(std::shared_ptr<URLTestGroup> self) { co_await self->healthCheck(); }

awaitable<Result<ConnPtr>> URLTestGroup::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = fast(true);
  auto me = std::static_pointer_cast<URLTestGroup>(self());
  HealthCheckAction action = [me] { return HealthCheckOf(me); };
  co_return co_await dialThrough(me, member, ctx, metadata, std::move(action));
}

awaitable<Result<PacketConnPtr>> URLTestGroup::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = fast(true);
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  if (!pc.ok()) {
    auto me = std::static_pointer_cast<URLTestGroup>(self());
    HealthCheckAction action = [me] { return HealthCheckOf(me); };
    onDialFailed(member->Type(), pc.error(), std::move(action));
  }
  co_return appendPacketChain(std::move(pc), *this);
}

bool URLTestGroup::SupportUDP() const { return !disableUDP_ && fast(false)->SupportUDP(); }

bool URLTestGroup::IsL3Protocol(const Metadata& metadata) const { return fast(false)->IsL3Protocol(metadata); }

ProxyPtr URLTestGroup::Unwrap(const Metadata&, bool touch) { return fast(touch); }

awaitable<Result<DelayMap>> URLTestGroup::URLTest(ContextPtr ctx, std::string, StatusRanges expected) {
  co_return co_await GroupBase::URLTest(std::move(ctx), testUrl_, std::move(expected));
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  boost::json::array all;
  for (const auto& n : memberNames()) all.emplace_back(n);
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["expectedStatus"] = expectedStatus_;
  o["fixed"] = fixed();
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["now"] = fast(false)->Name();
  o["testUrl"] = testUrl_;
  o["type"] = std::string(String(Type()));
  return json::Write(o);
}

}  // namespace krav::adapter::group
