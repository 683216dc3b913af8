/*
 * Turns one configuration entry into a ready group object. ParseProxyGroup decodes the options,
 * expands the include-all switches into name lists, checks status ranges and filter patterns, then
 * resolves the names into one provider list and hands that to the constructor for the entry's
 * type. The caller's provider map is both read and extended: a group with proxies of its own adds
 * an entry there, which later calls see. The checks of patterns and ranges have to stay ahead of
 * the provider steps, because those register health-check tasks.
 */
#include "adapter/group/parser.hpp"

#include "adapter/group/fallback.hpp"
#include "adapter/group/loadbalance.hpp"
#include "adapter/group/selector.hpp"
#include "adapter/group/urltest.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "common/log/log.hpp"
#include "common/structure/structure.hpp"

#include <unordered_set>

namespace krav::adapter::group {

namespace {

// The object is allocated once and never freed, so the reference stays valid even while other
// statics are being destroyed at exit.
const Error& Sentinel(const char* text) {
  return *new Error(Error::New(text));
}

// Text of only whitespace gives an empty string. For "  200 " the first kept index is 2 and the
// last is 4, so three characters are copied.
std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The local static is set up on the first call, thread-safely, and each later call returns the
// same object. The other error accessors work the same way.
const Error& errFormat() {
  static const Error& e = Sentinel("format error");
  return e;
}
const Error& errType() {
  static const Error& e = Sentinel("unsupported type");
  return e;
}
const Error& errMissProxy() {
  static const Error& e = Sentinel("`use` or `proxies` missing");
  return e;
}
const Error& errDuplicateProvider() {
  static const Error& e = Sentinel("duplicate provider name");
  return e;
}

// Order and repeats of the list are kept. The first unknown name fails the whole lookup, so a
// caller never gets a partial list.
Result<ProxyList> getProxies(const ProxyMap& mapping, const std::vector<std::string>& list) {
  ProxyList out;
  out.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Error::New(fmt::format("'{}' not found", name), ErrorKind::NotFound);
    out.push_back(it->second);
  }
  return out;
}

Result<ProviderList> getProviders(const ProviderMap& mapping, const std::vector<std::string>& list) {
  ProviderList out;
  out.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Error::New(fmt::format("'{}' not found", name), ErrorKind::NotFound);
    // Groups store their own compatible provider in this same map under the group name, so such a
    // name can be found here; it is refused because `use` is meant for real providers.
    if (it->second->VehicleType() == provider::VehicleType::Compatible)
      return errorf("proxy group {} can't contains in `use`", name);
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const ProviderList& providers, const std::string& url, const StatusRanges& expected,
                           const std::string& filter, uint32_t interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

Result<std::shared_ptr<ProxyAdapter>> ParseProxyGroup(const structure::Map& config, const ProxyMap& proxyMap,
                                                      ProviderMap& providersMap,
                                                      const std::vector<std::string>& allProxies,
                                                      const std::vector<std::string>& allProviders) {
  GroupCommonOption o;
  // Set before decoding, so that an entry without the key keeps lazy checking.
  o.Lazy = true;
  // These failures return the bare error, since there may be no name yet to prefix it with.
  if (structure::GroupDecoder().Decode(config, &o) || o.Type.empty() || o.Name.empty()) return errFormat();
  const std::string& name = o.Name;
  // Puts the group name in front of an error, as in "auto: unsupported type". It holds a reference
  // to o.Name, so that field must not change below.
  auto fail = [&name](const Error& err) { return wrapf(err, "{}: {}", name, err); };

  // The three removed options are only logged; parsing goes on without them.
  if (config.Find("routing-mark"))
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it directly on the proxy instead",
                 name);
  if (config.Find("interface-name"))
    log::Errorln(
        "The group [{}] with interface-name configuration was removed, please set it directly on the proxy instead",
        name);
  if (config.Find("dialer-proxy"))
    log::Errorln(
        "The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
        name);

  // The fallback has to exist in proxyMap even if the group turns out to have members, otherwise
  // the group fails here.
  if (o.EmptyFallback.empty()) o.EmptyFallback = "COMPATIBLE";
  auto fb = proxyMap.find(o.EmptyFallback);
  if (fb == proxyMap.end()) return errorf("{}: empty fallback proxy '{}' not found", name, o.EmptyFallback);
  ProxyPtr emptyFallback = fb->second;

  if (o.IncludeAll) {
    o.IncludeAllProxies = true;
    o.IncludeAllProviders = true;
  }
  // Include-all replaces an explicit `use` list, while the proxy names below are appended after
  // those the entry lists itself.
  if (o.IncludeAllProviders) o.Use = allProviders;
  if (o.IncludeAllProxies) {
    if (!o.Filter.empty()) {
      auto regs = compileFilters(o.Filter);
      if (!regs.ok()) return fail(regs.error());
      for (const auto& p : allProxies) {
        for (const auto& re : *regs) {
          if (re->MatchString(p)) {
            o.Proxies.push_back(p);
            // One matching pattern is enough; without the break a name matching two patterns would
            // be added twice.
            break;
          }
        }
      }
    } else {
      o.Proxies.insert(o.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    // When include-all finds nothing, the group gets the fallback as its single member instead of
    // failing with the missing-members error below.
    if (o.Proxies.empty() && o.Use.empty()) o.Proxies = {o.EmptyFallback};
  }
  if (o.Proxies.empty() && o.Use.empty()) return fail(errMissProxy());

  auto expected = utils::NewUnsignedRanges<uint16_t>(o.ExpectedStatus);
  if (!expected.ok()) return fail(expected.error());
  // The ranges are already parsed from the raw text; from here on the string is only what the
  // group carries as its setting, with "*" standing for no restriction given.
  o.ExpectedStatus = TrimSpace(o.ExpectedStatus);
  if (o.ExpectedStatus.empty()) o.ExpectedStatus = "*";

  // Bad patterns fail the group before anything is registered.
  for (const auto* text : {&o.Filter, &o.ExcludeFilter}) {
    auto regs = compileFilters(*text);
    if (!regs.ok()) return fail(regs.error());
  }

  ProviderList providers;
  if (!o.Use.empty()) {
    auto ps = getProviders(providersMap, o.Use);
    if (!ps.ok()) return fail(ps.error());
    providers = std::move(*ps);
    if (!o.URL.empty()) {
      // Clamping comes before the cast, since -1 cast directly to uint32_t would become
      // 4294967295.
      addTestUrlToProviders(providers, o.URL, *expected, o.Filter, static_cast<uint32_t>(std::max<int64_t>(o.Interval, 0)));
    } else {
      // With no URL of its own the group adopts the first one a used provider has, in list order,
      // and only then the default. No extra test task is registered in this case.
      for (const auto& p : providers) {
        auto u = p->HealthCheckURL();
        if (!u.empty()) {
          o.URL = std::move(u);
          break;
        }
      }
      if (o.URL.empty()) o.URL = DefaultTestURL();
    }
  }

  if (!o.Proxies.empty()) {
    auto ps = getProxies(proxyMap, o.Proxies);
    if (!ps.ok()) return fail(ps.error());
    // The name may be taken by a configured provider or by an earlier group; checking before the
    // insert below keeps that entry from being overwritten.
    if (providersMap.count(name)) return fail(errDuplicateProvider());
    if (o.URL.empty()) o.URL = DefaultTestURL();
    // Only an interval of exactly 0 is replaced, and a select group keeps 0. Used providers were
    // registered above with the interval as configured.
    if (o.Interval == 0 && o.Type != "select" && o.Type != "relay") o.Interval = 300;
    auto hc = provider::NewHealthCheck(*ps, o.URL, static_cast<uint32_t>(std::max<int64_t>(o.TestTimeout, 0)),
                                       static_cast<uint32_t>(std::max<int64_t>(o.Interval, 0)), o.Lazy, *expected);
    auto pd = provider::NewCompatibleProvider(name, *ps, hc);
    if (!pd.ok()) return fail(pd.error());
    // The group's own provider is placed ahead of the used ones.
    ProviderList all{*pd};
    all.insert(all.end(), providers.begin(), providers.end());
    providers = std::move(all);
    providersMap[name] = *pd;
  }

  // Starts as an error only because Result needs a value; each branch that does not return
  // overwrites it.
  Result<std::shared_ptr<ProxyAdapter>> group = Error();
  if (o.Type == "relay") {
    return wrapf(errType(), "{}: The group [{}] with relay type was removed, please using dialer-proxy instead",
                 errType(), name);
  } else if (o.Type == "select") {
    auto g = NewSelector(o, emptyFallback, providers);
    if (!g.ok()) return fail(g.error());
    group = std::shared_ptr<ProxyAdapter>(*g);
  } else if (o.Type == "fallback") {
    auto g = NewFallback(o, emptyFallback, providers);
    if (!g.ok()) return fail(g.error());
    group = std::shared_ptr<ProxyAdapter>(*g);
  } else if (o.Type == "url-test") {
    std::vector<urlTestOption> opts;
    // Tolerance and strategy are read from the raw entry because they belong to one group type
    // each. A tolerance that is not an integer is ignored and leaves the group at 0.
    if (const auto* t = config.Find("tolerance")) {
      if (t->IsInt())
        opts.push_back(urlTestWithTolerance(static_cast<uint16_t>(t->AsInt())));
      else if (t->IsUint())
        opts.push_back(urlTestWithTolerance(static_cast<uint16_t>(t->AsUint())));
    }
    auto g = NewURLTest(o, emptyFallback, providers, std::move(opts));
    if (!g.ok()) return fail(g.error());
    group = std::shared_ptr<ProxyAdapter>(*g);
  } else if (o.Type == "load-balance") {
    std::string strategy = "consistent-hashing";
    // A missing or non-string strategy keeps consistent hashing.
    if (const auto* s = config.Find("strategy"); s && s->IsString()) strategy = s->AsString();
    auto g = NewLoadBalance(o, emptyFallback, providers, strategy);
    if (!g.ok()) return g.error();
    group = std::shared_ptr<ProxyAdapter>(*g);
  } else {
    return wrapf(errType(), "{}: {}", errType(), o.Type);
  }
  return group;
}

}  // namespace krav::adapter::group
