// Proxy, group, provider and rule routes.
#include "hub/router.hpp"

#include "adapter/group/groupbase.hpp"
#include "adapter/provider/provider.hpp"
#include "common/json.hpp"
#include "common/rule.hpp"
#include "common/utils/ranges.hpp"
#include "component/cachefile/cachefile.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>

namespace krav::hub::route {

namespace {

namespace bj = boost::json;

// Lists and controls proxies, groups, providers and rules through the controller. Handlers look
// names up in the tables the tunnel publishes and use dynamic casts to learn what an entry can do,
// so an entry of the wrong kind is mostly treated like a missing one. Objects write their own
// JSON, which is sent directly or parsed and nested into a larger answer, with null in place of
// text that failed. Changes of a group's selection are also written to the cache file. Delay tests
// for a table proxy and for a provider's proxy share one routine.
bj::value parsedOr(const Result<std::string>& text) {
  if (!text.ok()) return nullptr;
  auto v = json::Parse(*text);
  return v.ok() ? std::move(*v) : bj::value(nullptr);
}

// Searches the table that also covers providers. The returned handle is a copy, so callers can
// keep the proxy after the table is let go; an unknown name gives null.
ProxyPtr findProxy(const std::string& name) {
  auto all = tunnel::ProxiesWithProviders();
  auto it = all->find(name);
  return it == all->end() ? nullptr : it->second;
}

// Null means there is no proxy or its adapter has no selectable member. The pointer is borrowed
// from the adapter, so the caller has to hold p while using it, as updateProxy does across its
// wait.
adapter::group::SelectAble* selectable(const ProxyPtr& p) {
  auto a = p ? p->Adapter() : nullptr;
  return dynamic_cast<adapter::group::SelectAble*>(a.get());
}

// Accepts a null proxy, which lets getGroupDelay test for an unknown name and a non-group in one
// step.
adapter::group::ProxyGroup* groupOf(const ProxyPtr& p) {
  auto a = p ? p->Adapter() : nullptr;
  return dynamic_cast<adapter::group::ProxyGroup*>(a.get());
}

awaitable<void> getProxies(Call& c) {
  bj::object proxies;
  for (const auto& [name, p] : *tunnel::ProxiesWithProviders()) proxies[name] = parsedOr(p->MarshalJSON());
  // Sorting makes the answer independent of the order in which the table is walked.
  json::SortKeys(proxies);
  bj::object o;
  o["proxies"] = std::move(proxies);
  co_await SendJSON(c, 200, json::Write(o));
}

awaitable<void> getProxy(Call& c) {
  auto p = findProxy(c.params.back());
  if (!p) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  auto text = p->MarshalJSON();
  // A proxy that fails to write itself is answered as null with status 200, not as an error.
  std::string body = text.ok() ? *text : std::string("null");
  co_await SendJSON(c, 200, std::move(body));
}

// "url", "timeout" (limit) and "expected" of the query; false on a parse failure.
bool delayQuery(const Call& c, long long limit, std::string& url, long long& timeout,
                utils::IntRanges<uint16_t>& expected) {
  // The address is passed on unchecked and may be empty.
  url = c.req.Query("url");
  std::string t = c.req.Query("timeout");
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), timeout);
  // The whole text must be a number within the signed range given by limit: 32767 allows -32768 to
  // 32767. "5000" passes, while "5000ms" fails because parsing stops at the m.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || timeout > limit || timeout < -limit - 1)
    return false;
  auto r = utils::NewUnsignedRanges<uint16_t>(c.req.Query("expected"));
  if (!r.ok()) return false;
  expected = std::move(*r);
  return true;
}

// Used by getProxyDelay and getProviderProxyDelay. The proxy is taken by value, so it stays alive
// during the test even if the tables change meanwhile.
awaitable<void> proxyDelay(Call& c, ProxyPtr p) {
  std::string url;
  long long timeout = 0;
  utils::IntRanges<uint16_t> expected;
  if (!delayQuery(c, 32767, url, timeout, expected)) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  // The test's deadline does not follow the client: its result is kept.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), deadline);
  auto d = co_await p->URLTest(ctx, url, expected);
  cancel(Error());
  // The clock is checked before the result, so a test that ends past the deadline is a timeout
  // even if it brought a number. A timeout of zero or less therefore ends here with 504.
  if (Clock::now() >= deadline) {
    co_await SendError(c, 504, kTimeout);
    co_return;
  }
  // A delay of 0 counts as a failed test, so clients do not see it as a measurement.
  if (!d.ok() || *d == 0) {
    co_await SendError(c, 503, "An error occurred in the delay test");
    co_return;
  }
  // Doubled braces are literal ones in the format string: a delay of 120 gives {"delay":120}.
  co_await SendJSON(c, 200, fmt::format("{{\"delay\":{}}}", *d));
}

awaitable<void> getProxyDelay(Call& c) {
  auto p = findProxy(c.params.back());
  if (!p) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  co_await proxyDelay(c, p);
}

awaitable<void> updateProxy(Call& c) {
  auto p = findProxy(c.params.at(0));
  if (!p) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  auto body = json::Parse(c.req.body);
  // The order matters: at() throws for a missing key, so contains() has to come first, and
  // is_object() before both.
  if (!body.ok() || !body->is_object() || !body->as_object().contains("name") ||
      !body->as_object().at("name").is_string()) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  std::string name(body->as_object().at("name").as_string());
  auto* s = selectable(p);
  if (!s) {
    co_await SendError(c, 400, "Must be a Selector");
    co_return;
  }
  auto st = co_await s->Set(name);
  if (!st.ok()) {
    co_await SendError(c, 400, fmt::format("Selector update error: {}", st.error().Message()));
    co_return;
  }
  // The choice is saved only after the group accepted it, so a refused name does not reach the
  // cache file. It is stored under the group's own name.
  if (auto cache = component::cachefile::sharedCacheFile()) {
    cache->SetSelected(p->Name(), name);
    cache->FlushBatch();
  }
  co_await SendNoContent(c);
}

// Clears the fixed member of a URL-test or fallback group; false for
// anything else.
bool unfix(const ProxyPtr& p) {
  auto* s = selectable(p);
  // A Selector can be cast to SelectAble as well, so its type is checked separately; its choice
  // belongs to the user and must not be cleared.
  if (!s || p->Type() == AdapterType::Selector) return false;
  s->ForceSet("");
  if (auto cache = component::cachefile::sharedCacheFile()) {
    // The saved choice is emptied along with the live one, so the cache file no longer names the
    // old member.
    cache->SetSelected(p->Name(), "");
    cache->FlushBatch();
  }
  return true;
}

awaitable<void> unfixedProxy(Call& c) {
  auto p = findProxy(c.params.at(0));
  if (!p) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  if (!unfix(p)) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  co_await SendNoContent(c);
}

// Answers with an array rather than an object keyed by name, in the order of the table and holding
// groups alone.
awaitable<void> getGroups(Call& c) {
  bj::array list;
  for (const auto& [name, p] : *tunnel::Proxies())
    if (groupOf(p)) list.push_back(parsedOr(p->MarshalJSON()));
  bj::object o;
  o["proxies"] = std::move(list);
  co_await SendJSON(c, 200, json::Write(o));
}

awaitable<void> getGroup(Call& c) {
  auto p = findProxy(c.params.at(0));
  // An unknown name and a proxy that is no group get the same 404.
  if (!p || !groupOf(p)) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  auto text = p->MarshalJSON();
  std::string body = text.ok() ? *text : std::string("null");
  co_await SendJSON(c, 200, std::move(body));
}

awaitable<void> getGroupDelay(Call& c) {
  auto p = findProxy(c.params.at(0));
  auto* g = groupOf(p);
  if (!g) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  // Frees a pinned URL-test or fallback group before the test. The result is ignored because a
  // Selector is left alone and may still be tested.
  unfix(p);
  std::string url;
  long long timeout = 0;
  utils::IntRanges<uint16_t> expected;
  // The timeout may span the 32-bit signed range here, against 16 bits in proxyDelay.
  if (!delayQuery(c, INT32_MAX, url, timeout, expected)) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  // Unlike proxyDelay, this test is tied to the client connection: its context descends from the
  // writer's Done and ends with it or with the timeout.
  auto [ctx, cancel] = Context::WithTimeout(c.w.Done(), std::chrono::milliseconds(timeout));
  auto r = co_await g->URLTest(ctx, url, expected);
  cancel(Error());
  if (!r.ok()) {
    co_await SendError(c, 504, r.error().Message());
    co_return;
  }
  bj::object o;
  for (const auto& [name, d] : *r) o[name] = d;
  json::SortKeys(o);
  co_await SendJSON(c, 200, json::Write(o));
}

// The pointer is borrowed from the table. The handlers that reach this therefore take
// tunnel::Providers() themselves first and hold it until they are done.
adapter::provider::ProxyProvider* providerOf(const std::string& name) {
  auto table = tunnel::Providers();
  auto it = table->find(name);
  return it == table->end() ? nullptr : dynamic_cast<adapter::provider::ProxyProvider*>(it->second.get());
}

// Entries that are not proxy providers are left out. MarshalJSON gives plain text here, so it is
// wrapped in a Result to go through parsedOr.
awaitable<void> getProviders(Call& c) {
  bj::object all;
  auto table = tunnel::Providers();
  for (const auto& [name, p] : *table)
    if (auto* pp = dynamic_cast<adapter::provider::ProxyProvider*>(p.get()))
      all[name] = parsedOr(Result<std::string>(pp->MarshalJSON()));
  json::SortKeys(all);
  bj::object o;
  o["providers"] = std::move(all);
  co_await SendJSON(c, 200, json::Write(o));
}

awaitable<void> getProvider(Call& c) {
  // It looks unused, but holding the table keeps the provider behind p alive; do not remove it.
  auto table = tunnel::Providers();
  auto* p = providerOf(c.params.at(0));
  if (!p) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  co_await SendJSON(c, 200, p->MarshalJSON());
}

awaitable<void> updateProvider(Call& c) {
  // Held across the update below, during which the tunnel may publish another table.
  auto table = tunnel::Providers();
  auto* p = providerOf(c.params.at(0));
  if (!p) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  auto st = co_await p->Update();
  if (!st.ok()) {
    co_await SendError(c, 503, st.error().Message());
    co_return;
  }
  co_await SendNoContent(c);
}

awaitable<void> healthCheckProvider(Call& c) {
  // Held for the whole check, for the same reason as in updateProvider.
  auto table = tunnel::Providers();
  auto* p = providerOf(c.params.at(0));
  if (!p) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  // The check returns nothing to this handler, so the empty answer says that it ran, not that the
  // proxies work.
  co_await p->HealthCheck();
  co_await SendNoContent(c);
}

// Walks the provider's list and returns the first proxy with that name. Null covers an unknown
// provider as well as an unknown proxy.
ProxyPtr providerProxy(const std::string& provider, const std::string& name) {
  auto* p = providerOf(provider);
  if (!p) return nullptr;
  for (auto& x : p->Proxies())
    if (x->Name() == name) return x;
  return nullptr;
}

awaitable<void> getProviderProxy(Call& c) {
  auto table = tunnel::Providers();
  // The parameters follow the pattern: the provider first, then the proxy.
  auto x = providerProxy(c.params.at(0), c.params.at(1));
  if (!x) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  auto text = x->MarshalJSON();
  std::string body = text.ok() ? *text : std::string("null");
  co_await SendJSON(c, 200, std::move(body));
}

// Looks the proxy up inside the named provider, so a proxy of the same name elsewhere is not
// tested by mistake.
awaitable<void> getProviderProxyDelay(Call& c) {
  auto table = tunnel::Providers();
  auto x = providerProxy(c.params.at(0), c.params.at(1));
  if (!x) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  co_await proxyDelay(c, x);
}

awaitable<void> getRuleProviders(Call& c) {
  bj::object all;
  auto table = tunnel::RuleProviders();
  for (const auto& [name, p] : *table)
    if (auto* rp = dynamic_cast<rules::provider::RuleProvider*>(p.get()))
      all[name] = parsedOr(Result<std::string>(rp->MarshalJSON()));
  json::SortKeys(all);
  bj::object o;
  o["providers"] = std::move(all);
  co_await SendJSON(c, 200, json::Write(o));
}

awaitable<void> updateRuleProvider(Call& c) {
  auto table = tunnel::RuleProviders();
  auto it = table->find(c.params.at(0));
  // A name that is not in the table and an entry of another kind both end as null and get the 404.
  auto* rp = it == table->end() ? nullptr : dynamic_cast<rules::provider::RuleProvider*>(it->second.get());
  if (!rp) {
    co_await SendError(c, 404, kNotFound);
    co_return;
  }
  auto st = co_await rp->Update();
  if (!st.ok()) {
    co_await SendError(c, 503, st.error().Message());
    co_return;
  }
  co_await SendNoContent(c);
}

// Writes a time in UTC with as many fraction digits as needed. A default time point, which equals
// the clock's epoch, is written as year 1 instead of 1970.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (frac > 0) {
    // Padding to nine digits keeps the leading zeros: 50 ms is 50000000 ns, becomes "050000000",
    // and is cut to "05", giving ".05". The check for a positive fraction means a digit other than
    // 0 remains.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

awaitable<void> getRules(Call& c) {
  bj::array list;
  auto rules = tunnel::Rules();
  int64_t i = 0;
  for (const auto& r : *rules) {
    bj::object o;
    // Positions count from 0 and are the keys disableRules expects.
    o["index"] = i++;
    o["type"] = String(r->RuleType());
    o["payload"] = r->Payload();
    o["proxy"] = r->Adapter();
    RulePtr inner = r;
    bj::object extra;
    auto* w = dynamic_cast<RuleWrapper*>(r.get());
    // Counters and the disabled flag live in the wrapper, so a bare rule gets no extra object.
    if (w) {
      extra["disabled"] = w->IsDisabled();
      extra["hitCount"] = w->HitCount();
      extra["hitAt"] = rfc3339(w->HitAt());
      extra["missCount"] = w->MissCount();
      extra["missAt"] = rfc3339(w->MissAt());
      // The geo check below needs the rule inside, since the cast to RuleGroup is made on that
      // object.
      inner = w->Unwrap();
    }
    // The size stays -1 unless the rule is GeoSite or GeoIP and can tell its record count.
    int64_t size = -1;
    if (inner && (inner->RuleType() == RuleType::GeoSite || inner->RuleType() == RuleType::GeoIP))
      if (auto* g = dynamic_cast<RuleGroup*>(inner.get())) size = g->GetRecodeSize();
    o["size"] = size;
    if (w) o["extra"] = std::move(extra);
    list.push_back(std::move(o));
  }
  bj::object o;
  o["rules"] = std::move(list);
  co_await SendJSON(c, 200, json::Write(o));
}

// Takes an object from rule index to flag, such as {"0":true,"7":false}, which disables the first
// rule and enables the eighth.
awaitable<void> disableRules(Call& c) {
  auto body = json::Parse(c.req.body);
  if (!body.ok() || !body->is_object()) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  // Changes are collected first and applied after the whole object has passed, so one bad key or
  // value leaves all rules as they were.
  std::vector<std::pair<long long, bool>> changes;
  for (const auto& kv : body->as_object()) {
    std::string_view k = kv.key();
    long long idx = 0;
    auto [ptr, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
    if (k.empty() || ec != std::errc() || ptr != k.data() + k.size() || !kv.value().is_bool()) {
      co_await SendError(c, 400, kBodyInvalid);
      co_return;
    }
    changes.emplace_back(idx, kv.value().as_bool());
  }
  auto rules = tunnel::Rules();
  for (auto [idx, off] : changes) {
    // An index outside the table is skipped without an error, and so is a rule with no wrapper.
    // The answer is the same empty one.
    if (idx < 0 || idx >= static_cast<long long>(rules->size())) continue;
    if (auto* w = dynamic_cast<RuleWrapper*>((*rules)[static_cast<size_t>(idx)].get())) w->SetDisabled(off);
  }
  co_await SendNoContent(c);
}

}  // namespace

void AddProxyRoutes(std::vector<RouteDef>& r) {
  r.push_back({"GET", "/proxies", getProxies});
  r.push_back({"GET", "/proxies/{name}", getProxy});
  r.push_back({"GET", "/proxies/{name}/delay", getProxyDelay});
  r.push_back({"PUT", "/proxies/{name}", updateProxy});
  r.push_back({"DELETE", "/proxies/{name}", unfixedProxy});
  r.push_back({"GET", "/group", getGroups});
  r.push_back({"GET", "/group/{name}", getGroup});
  r.push_back({"GET", "/group/{name}/delay", getGroupDelay});
  r.push_back({"GET", "/providers/proxies", getProviders});
  r.push_back({"GET", "/providers/proxies/{providerName}", getProvider});
  r.push_back({"PUT", "/providers/proxies/{providerName}", updateProvider});
  // Must stay ahead of the {providerName}/{name} route: both match a GET with this many segments
  // and the first match wins, so in the other order "healthcheck" would be read as a proxy name.
  r.push_back({"GET", "/providers/proxies/{providerName}/healthcheck", healthCheckProvider});
  r.push_back({"GET", "/providers/proxies/{providerName}/{name}", getProviderProxy});
  r.push_back({"GET", "/providers/proxies/{providerName}/{name}/healthcheck", getProviderProxyDelay});
  r.push_back({"GET", "/providers/rules", getRuleProviders});
  r.push_back({"PUT", "/providers/rules/{name}", updateRuleProvider});
  r.push_back({"GET", "/rules", getRules});
  r.push_back({"PATCH", "/rules/disable", disableRules});
}

}  // namespace krav::hub::route
