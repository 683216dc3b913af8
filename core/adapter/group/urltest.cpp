/*
 * Chooses the fastest live member and reuses that choice for a short window. Dials and JSON output
 * go through fast, which either returns the stored result or runs selectFast. Two locks are
 * involved: fastMu_ guards the window and is held during a selection, and mu_ guards the held
 * member and is taken inside it. Code holding mu_ must therefore not wait for fastMu_. Health
 * checks and a change of the fixed member clear the window, so the next caller chooses again.
 */
#include "adapter/group/urltest.hpp"

#include "common/json.hpp"

namespace krav::adapter::group {

urlTestOption urlTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTestGroup& u) { u.setTolerance(tolerance); };
}

URLTestGroup::URLTestGroup(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters)
    : SelectableGroup(option, std::move(base), std::move(filters)) {}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            ProviderList providers, std::vector<urlTestOption> options) {
  auto base = baseOption(option, AdapterType::URLTest, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(base);
  if (!filters.ok()) return filters.error();
  auto g = std::make_shared<URLTestGroup>(option, std::move(base), std::move(*filters));
  // Options are applied before the group is handed out, so setting the unlocked tolerance cannot
  // race with a selection.
  for (const auto& o : options) o(*g);
  return g;
}

// Only the window is cleared. fastNode_ stays, so the next selection still favours the held member
// within the tolerance.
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
      // A dead fixed member is passed over and the normal choice below applies, but its name stays
      // fixed, so it is used again once alive.
      if (m->AliveForTestUrl(testUrl_) && m->Name() == sel) {
        std::lock_guard l(mu_);
        fastNode_ = m;
        return m;
      }
    }
  }

  ProxyPtr held;
  {
    std::lock_guard l(mu_);
    held = fastNode_;
  }
  // The first member is the starting point even when it is not alive. Others replace it only if
  // alive and strictly faster, so a tie keeps the earlier one.
  ProxyPtr elm = members->front();
  uint16_t minDelay = elm->LastDelayForTestUrl(testUrl_);
  bool hasCurrent = false;
  const std::string currentName = held ? held->Name() : std::string();
  for (size_t i = 0; i < members->size(); ++i) {
    const auto& m = (*members)[i];
    if (held && m->Name() == currentName) hasCurrent = true;
    if (i == 0 || !m->AliveForTestUrl(testUrl_)) continue;
    const uint16_t d = m->LastDelayForTestUrl(testUrl_);
    if (d < minDelay) {
      elm = m;
      minDelay = d;
    }
  }
  // With a tolerance of 50 and a fastest delay of 100, a held member at 150 stays and one at 151
  // is replaced. The 32-bit sum cannot wrap as a 16-bit one would.
  if (!held || !hasCurrent || !held->AliveForTestUrl(testUrl_) ||
      uint32_t(held->LastDelayForTestUrl(testUrl_)) > uint32_t(elm->LastDelayForTestUrl(testUrl_)) + tolerance_) {
    held = elm;
  }
  std::lock_guard l(mu_);
  fastNode_ = held;
  return held;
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
      // Selecting under the lock makes concurrent callers wait and then share this result instead
      // of each scanning the members.
      chosen = selectFast(touch);
      fastResult_ = chosen;
      // The clock is read again so that the window starts when the selection ends.
      fastAt_ = Clock::now();
    }
  }
  // A reused choice skipped GetProxies and its touch, so the providers are touched here, outside
  // the lock.
  if (shared && touch) {
    for (const auto& p : Providers()) p->Touch();
  }
  return chosen;
}

awaitable<::krav::Status> URLTestGroup::Set(std::string name) { co_return fixMember(std::move(name)); }

// The first reset drops the choice that led to the check; the second drops any choice made while
// the tests were still running on partly old delays.
awaitable<void> URLTestGroup::healthCheck() {
  resetFast();
  co_await GroupBase::healthCheck();
  resetFast();
}

// Taking the pointer by value keeps the group alive in the coroutine frame until the check ends.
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

awaitable<Result<DelayMap>> URLTestGroup::URLTest(ContextPtr ctx, std::string, StatusRanges expected) {
  co_return co_await GroupBase::URLTest(std::move(ctx), testUrl_, std::move(expected));
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  // Reporting does not touch the providers, but it may make and store a new choice if the window
  // has passed.
  return marshalGroup(fast(false)->Name(), [this](boost::json::object& o) {
    o["expectedStatus"] = expectedStatus_;
    o["fixed"] = fixed();
    o["testUrl"] = testUrl_;
  });
}

}  // namespace krav::adapter::group
