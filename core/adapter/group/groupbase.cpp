/*
 * Gathers a group's members from its providers, dials through the member a group type picks, and
 * counts failed dials until they call for a health check. GetProxies rebuilds the list through
 * collect when a provider's version changes, and listings and URL tests read from it. A dial goes
 * through dialThrough, which reports failures to onDialFailed; countFailure then decides whether
 * to run the action passed in with the dial. SelectableGroup adds a fixed name under its own mutex
 * and asks current, supplied by the group type, for the member to use.
 */
#include "adapter/group/groupbase.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/singleflight/singleflight.hpp"
#include "common/strings.hpp"
#include "net/conn/callback_conn.hpp"
#include "net/conn/layers.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

namespace krav::adapter::group {

namespace {

// The mutex and the string below are allocated once and never freed, so a task still running while
// the process exits does not meet a destroyed object.
std::mutex& defaultTestURLMu() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::string& defaultTestURL() {
  static std::string& s = *new std::string("https://www.gstatic.com/generate_204");
  return s;
}

// The pieces of Split as texts of their own (they outlive the option).
std::vector<std::string> SplitCopies(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (auto piece : Split(text, sep)) out.emplace_back(piece);
  return out;
}

bool IsNoSupport(const Error& err) { return err.Is(ErrNoSupport()); }

bool IsBuiltinType(AdapterType tp) {
  switch (tp) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return true;
    default:
      return false;
  }
}

bool MatchAny(const std::vector<regexp::RegexpPtr>& regs, const std::string& name) {
  for (const auto& r : regs)
    if (r->MatchString(name)) return true;
  return false;
}

// Counts tasks of one fan-out; the latch opens when the last one ends.
struct Join {
  std::mutex mu;
  size_t pending = 0;
  singleflight::detail::Latch done;

  explicit Join(size_t n) : pending(n) {
    // With no tasks nobody would call Finish and a waiter would hang; healthCheck gets here when a
    // group has no providers.
    if (n == 0) done.Release();
  }
  void Finish() {
    bool last;
    {
      std::lock_guard l(mu);
      // Deciding under the lock lets one caller alone see zero: with pending at 2, two ending
      // tasks get 1 and 0, and the second opens the latch. Each task must call Finish once, since
      // pending is unsigned and would wrap below zero.
      last = --pending == 0;
    }
    if (last) done.Release();
  }
};

// The state shared by the tasks of one URLTest, held by shared_ptr in each of them. mu guards
// delays, which the tasks write in parallel; expected is only read.
struct URLTestRun {
  explicit URLTestRun(size_t n, StatusRanges e) : join(n), expected(std::move(e)) {}
  Join join;
  StatusRanges expected;
  std::mutex mu;
  DelayMap delays;
};

awaitable<void> TestMember(std::shared_ptr<URLTestRun> run, ProxyPtr member, ContextPtr ctx, std::string url) {
  auto delay = co_await member->URLTest(ctx, std::move(url), run->expected);
  if (delay.ok()) {
    std::lock_guard l(run->mu);
    run->delays[member->Name()] = *delay;
  }
  // Runs for a failed test too, or URLTest would wait forever, and comes after the write so that
  // the waiter finds every delay in the map.
  run->join.Finish();
}

awaitable<void> CheckProvider(std::shared_ptr<Join> join, provider::ProxyProviderPtr p) {
  co_await p->HealthCheck();
  join->Finish();
}

}  // namespace

std::string DefaultTestURL() {
  // The lock covers the copy into the return value, so a caller never sees a half-replaced text.
  std::lock_guard l(defaultTestURLMu());
  return defaultTestURL();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard l(defaultTestURLMu());
  defaultTestURL() = std::move(url);
}

const Error& ErrProxyNotExist() {
  static const Error& e = *new Error(Error::New("proxy not exist"));
  return e;
}

Result<std::vector<regexp::RegexpPtr>> compileFilters(std::string_view text) {
  std::vector<regexp::RegexpPtr> out;
  // No text gives no patterns, which collect takes as no filtering. With text such as HK`JP there
  // are two patterns; the backquote leaves | free for alternation inside one.
  if (text.empty()) return out;
  for (const auto& piece : Split(text, '`')) {
    auto re = regexp::Regexp::Compile(piece, {.owner = "Provider"});
    if (!re.ok()) return wrapf(re.error(), "invalid filter {}: {}", piece, re.error());
    out.push_back(*re);
  }
  return out;
}

// The texts are the keys of the configuration entry, so renaming one changes what is read.
// TestTimeout goes by the key "timeout".
void GroupCommonOption::describe(structure::Fields& v) {
  v("name", Name);
  v("type", Type);
  v("proxies,omitempty", Proxies);
  v("use,omitempty", Use);
  v("url,omitempty", URL);
  v("interval,omitempty", Interval);
  v("timeout,omitempty", TestTimeout);
  v("max-failed-times,omitempty", MaxFailedTimes);
  v("empty-fallback,omitempty", EmptyFallback);
  v("lazy,omitempty", Lazy);
  v("disable-udp,omitempty", DisableUDP);
  v("filter,omitempty", Filter);
  v("exclude-filter,omitempty", ExcludeFilter);
  v("exclude-type,omitempty", ExcludeType);
  v("expected-status,omitempty", ExpectedStatus);
  v("include-all,omitempty", IncludeAll);
  v("include-all-proxies,omitempty", IncludeAllProxies);
  v("include-all-providers,omitempty", IncludeAllProviders);
  v("hidden,omitempty", Hidden);
  v("icon,omitempty", Icon);
}

GroupBaseOption baseOption(const GroupCommonOption& option, AdapterType tp, ProxyPtr emptyFallback,
                           ProviderList providers) {
  GroupBaseOption o;
  o.Name = option.Name;
  o.Type = tp;
  o.Hidden = option.Hidden;
  o.Icon = option.Icon;
  o.Filter = option.Filter;
  o.ExcludeFilter = option.ExcludeFilter;
  o.ExcludeType = option.ExcludeType;
  o.TestTimeout = option.TestTimeout;
  o.MaxFailedTimes = option.MaxFailedTimes;
  o.EmptyFallback = std::move(emptyFallback);
  o.Providers = std::move(providers);
  return o;
}

Result<CompiledFilters> compileGroupFilters(const GroupBaseOption& option) {
  CompiledFilters out;
  auto ex = compileFilters(option.ExcludeFilter);
  if (!ex.ok()) return ex.error();
  out.excludeFilter = std::move(*ex);
  auto f = compileFilters(option.Filter);
  if (!f.ok()) return f.error();
  out.filter = std::move(*f);
  return out;
}

namespace {
outbound::BaseOption groupBaseOption(const GroupBaseOption& option) {
  outbound::BaseOption base;
  base.Name = option.Name;
  base.Type = option.Type;
  return base;
}
}  // namespace

// The base class is initialised first, so the name is copied before any field is moved out of
// option. Only a 0 selects the defaults for the timeout and the failure limit. The filters and the
// provider list are const, which lets collect read them without a lock of their own.
GroupBase::GroupBase(GroupBaseOption option, CompiledFilters filters)
    : Base(groupBaseOption(option)),
      hidden_(option.Hidden),
      icon_(std::move(option.Icon)),
      filterRegs_(std::move(filters.filter)),
      excludeFilterRegs_(std::move(filters.excludeFilter)),
      excludeTypeArray_(option.ExcludeType.empty() ? std::nullopt
                                                   : std::optional(SplitCopies(option.ExcludeType, '|'))),
      providers_(std::move(option.Providers)),
      testTimeout_(option.TestTimeout == 0 ? 5000 : option.TestTimeout),
      maxFailedTimes_(option.MaxFailedTimes == 0 ? 5 : option.MaxFailedTimes),
      emptyFallback_(std::move(option.EmptyFallback)) {}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

// Builds the list in three steps: take members per provider, order them by pattern, then drop the
// excluded ones. Exclusions come last and so also apply to members that skipped the name filter.
ProxyList GroupBase::collect() const {
  ProxyList list;
  if (filterRegs_.empty()) {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      list.insert(list.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      // A compatible provider holds the members listed by the group itself, so the name filter
      // does not remove them.
      if (p->VehicleType() == provider::VehicleType::Compatible) {
        list.insert(list.end(), ps.begin(), ps.end());
        continue;
      }
      std::unordered_set<std::string> seen;
      // Patterns form the outer loop, so their order sets the order of members: HK`JP over JP1,
      // HK1, US1 gives HK1, JP1. The seen set keeps a name matching both patterns from being added
      // twice.
      for (const auto& re : filterRegs_) {
        for (const auto& proxy : ps) {
          auto name = proxy->Name();
          if (seen.count(name) || !re->MatchString(name)) continue;
          seen.insert(name);
          list.push_back(proxy);
        }
      }
    }
  }

  // The first pass ordered members only within each provider. With HK`JP and two filtered
  // providers holding JP1, HK1 and JP2, HK2 it gives HK1, JP1, HK2, JP2; this pass turns that into
  // HK1, HK2, JP1, JP2. With a single provider or pattern there is nothing to interleave.
  if (providers_.size() > 1 && filterRegs_.size() > 1) {
    ProxyList ordered;
    std::unordered_set<std::string> seen;
    for (const auto& re : filterRegs_) {
      for (const auto& proxy : list) {
        auto name = proxy->Name();
        if (seen.count(name) || !re->MatchString(name)) continue;
        seen.insert(name);
        ordered.push_back(proxy);
      }
    }
    // Members no pattern matches, which came from compatible providers, go to the end instead of
    // being lost. A name already placed is skipped.
    for (const auto& proxy : list) {
      auto name = proxy->Name();
      if (seen.insert(name).second) ordered.push_back(proxy);
    }
    list = std::move(ordered);
  }

  if (!excludeFilterRegs_.empty()) {
    std::erase_if(list, [this](const ProxyPtr& p) { return MatchAny(excludeFilterRegs_, p->Name()); });
  }
  if (excludeTypeArray_) {
    std::erase_if(list, [this](const ProxyPtr& p) {
      auto tp = String(p->Type());
      // Types are compared as whole names without regard to ASCII case, not as patterns.
      for (const auto& t : *excludeTypeArray_)
        if (EqualFoldASCII(t, tp)) return true;
      return false;
    });
  }
  return list;
}

ProxyListPtr GroupBase::GetProxies(bool touch) const {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    // Versions are read before the members. If a provider changes in between, the newer list is
    // stored under the older version, and the next call sees the difference and rebuilds.
    versions.push_back(p->Version());
  }

  std::lock_guard l(getProxiesMutex_);
  // One differing entry is enough to rebuild: stored versions 3, 7 against 3, 8 do not match.
  // Callers share the const list, and a rebuild replaces the pointer, so a list already handed out
  // stays as it was.
  if (providerProxies_ && versions == providerVersions_) return providerProxies_;
  auto list = collect();
  // The stand-by list is not stored, so the next call with these versions collects again.
  if (list.empty()) return std::make_shared<const ProxyList>(ProxyList{emptyFallback_});
  providerVersions_ = std::move(versions);
  providerProxies_ = std::make_shared<const ProxyList>(std::move(list));
  return providerProxies_;
}

std::vector<std::string> GroupBase::memberNames() const {
  std::vector<std::string> names;
  auto members = GetProxies(false);
  names.reserve(members->size());
  for (const auto& p : *members) names.push_back(p->Name());
  return names;
}

awaitable<Result<DelayMap>> GroupBase::URLTest(ContextPtr ctx, std::string url, StatusRanges expected) {
  auto members = GetProxies(false);
  // The count comes from the same list the loop walks, so the latch opens after exactly as many
  // Finish calls as there are tasks.
  auto run = std::make_shared<URLTestRun>(members->size(), std::move(expected));
  for (const auto& m : *members) Spawn(TestMember(run, m, ctx, url), "group url test");
  co_await run->join.done.Wait();
  DelayMap delays;
  {
    std::lock_guard l(run->mu);
    delays = run->delays;
  }
  // Failed tests leave no entry, so an empty map means that no member passed; a partial map counts
  // as success.
  if (delays.empty()) {
    static const Error& timeout = *new Error(Error::New("get delay: all proxies timeout"));
    co_return timeout;
  }
  co_return delays;
}

awaitable<void> GroupBase::healthCheck() {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // only one starts the checks.
  if (failedTesting_.exchange(true)) co_return;
  auto join = std::make_shared<Join>(providers_.size());
  for (const auto& p : providers_) Spawn(CheckProvider(join, p), "group health check");
  co_await join->done.Wait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

void GroupBase::onDialFailed(AdapterType tp, Error err, HealthCheckAction action) {
  // A failure in a built-in type or an unsupported operation is no sign of a broken remote server,
  // so it is not counted.
  if (IsBuiltinType(tp) || IsNoSupport(err)) return;
  // Counting may wait for a mutex or a whole health check, so it gets its own task; the caller can
  // be a plain write callback that cannot await.
  Spawn(countFailure(self(), std::move(err), std::move(action)), "group dial failure");
}

awaitable<void> GroupBase::countFailure(std::shared_ptr<GroupBase> self, Error err, HealthCheckAction action) {
  // A refused connection is a definite answer, so the action runs at once without touching the
  // counter or its mutex.
  if (err.Is(ErrConnectionRefused())) {
    co_await action();
    co_return;
  }
  auto guard = co_await self->failedTestMux_.Lock();
  // The failure that finds 0 opens the window and sets failedTime_, which only this function uses,
  // under the mutex. With the defaults of 5000 ms and 5, failures at 0, 1, 2, 3 and 4 s reach
  // count 5 and start the action.
  const int64_t before = self->failedTimes_.fetch_add(1);
  const int64_t count = before + 1;
  if (before == 0) {
    log::Debugln("ProxyGroup: {} first failed", self->Name());
    self->failedTime_ = Clock::now();
    co_return;
  }
  // The window has run out: after failures at 0 and 6 s the count returns to 0, and the next
  // failure opens a new window.
  if (Clock::now() - self->failedTime_ > std::chrono::milliseconds(self->testTimeout_)) {
    self->failedTimes_.store(0);
    co_return;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", self->Name(), count);
  if (count >= self->maxFailedTimes_) {
    log::Warnln("because {} failed multiple times, activate health check", self->Name());
    // The mutex stays held here, so failures arriving meanwhile queue up instead of starting the
    // action again. healthCheck clears the count, and the first one queued then opens a new
    // window.
    co_await action();
  }
}

void GroupBase::onDialSuccess() {
  // While a check runs the count is left for healthCheck to clear.
  if (!failedTesting_.load()) failedTimes_.store(0);
}

awaitable<Result<ConnPtr>> dialThrough(std::shared_ptr<GroupBase> group, ProxyPtr member, ContextPtr ctx,
                                       const Metadata& metadata, GroupBase::HealthCheckAction action) {
  auto c = co_await member->DialContext(ctx, metadata);
  const AdapterType tp = member->Type();
  if (!c.ok()) {
    group->onDialFailed(tp, c.error(), action);
    co_return c;
  }
  ConnPtr conn = *c;
  conn->AppendToChains(*group);
  // The dial can succeed before the handshake has been sent, so the real outcome shows at the
  // first write. The callback holds the group by shared_ptr, as the connection may outlive the
  // caller's reference.
  if (net::NeedHandshake(*conn)) {
    net::FirstWriteCallback cb = [group, tp, action](Error err) {
      if (err)
        group->onDialFailed(tp, err, action);
      else
        group->onDialSuccess();
    };
    conn = net::NewFirstWriteCallBackConn(conn, std::move(cb));
  }
  co_return conn;
}

Result<PacketConnPtr> appendPacketChain(Result<PacketConnPtr> pc, const ProxyAdapter& group) {
  if (pc.ok()) (*pc)->AppendToChains(group);
  return pc;
}

SelectableGroup::SelectableGroup(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

std::string SelectableGroup::fixed() const {
  std::lock_guard l(mu_);
  return fixed_;
}

void SelectableGroup::ForceSet(std::string name) {
  {
    std::lock_guard l(mu_);
    fixed_ = std::move(name);
  }
  // Called after the lock is released: mu_ is not recursive, so an override that reads fixed()
  // would otherwise deadlock.
  fixedChanged();
}

ProxyPtr SelectableGroup::memberNamed(std::string_view name) const {
  for (const auto& m : *GetProxies(false))
    if (m->Name() == name) return m;
  return nullptr;
}

::krav::Status SelectableGroup::fixMember(std::string name) {
  if (!memberNamed(name)) return ErrProxyNotExist();
  ForceSet(std::move(name));
  return {};
}

void SelectableGroup::clearFixed(const std::string& expected) const {
  std::lock_guard l(mu_);
  // The caller read the name earlier without keeping the lock. Comparing again protects a name
  // that was fixed in the meantime.
  if (fixed_ == expected) fixed_.clear();
}

awaitable<Result<PacketConnPtr>> SelectableGroup::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = current(true);
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  co_return appendPacketChain(std::move(pc), *this);
}

// The switch is tested first, so with UDP disabled no member is looked up.
bool SelectableGroup::SupportUDP() const { return !disableUDP_ && current(false)->SupportUDP(); }

bool SelectableGroup::IsL3Protocol(const Metadata& metadata) const { return current(false)->IsL3Protocol(metadata); }

ProxyPtr SelectableGroup::Unwrap(const Metadata&, bool touch) { return current(touch); }

Result<std::string> SelectableGroup::marshalGroup(const std::string& now,
                                                  const std::function<void(boost::json::object&)>& extra) const {
  boost::json::array all;
  for (const auto& n : memberNames()) all.emplace_back(n);
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["now"] = now;
  o["type"] = std::string(String(Type()));
  if (extra) extra(o);
  // The keys from extra are added after the common ones, so sorting has to wait until here.
  json::SortKeys(o);
  return json::Write(o);
}

}  // namespace krav::adapter::group
