/*
 * Builds proxy providers from their settings, and proxies from provider content.
 * ParseProxyProvider makes a health check and a proxiesParser, picks a file, HTTP or inline source
 * by type, and passes them on to the provider's constructor. Parse decrypts armoured content,
 * reads it as YAML and falls back to share links; ParseMappings then filters, overrides, names and
 * builds the entries. The age hook is shared by all parsers and guarded by g_ageMu.
 */
#include "adapter/provider/parser.hpp"

#include "adapter/parser.hpp"
#include "common/convert/converter.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "common/strings.hpp"
#include "common/structure/yaml.hpp"
#include "component/resource/vehicle.hpp"

#include <mutex>
#include <set>
#include <span>
#include <unordered_set>

namespace krav::adapter::provider {

namespace resource = component::resource;

const Error& ErrUnsupportVehicleType() {
  static const Error& e = *new Error(Error::New("unsupport vehicle type"));
  return e;
}

namespace {

std::mutex g_ageMu;
// Callers hold g_ageMu. The hook is never destroyed, so it can still be used during exit.
AgeDecrypter& AgeHook() {
  static AgeDecrypter& hook = *new AgeDecrypter();
  return hook;
}
// Returns a copy, so the hook's functions run without the lock held.
AgeDecrypter CurrentAge() {
  std::lock_guard l(g_ageMu);
  return AgeHook();
}


// Null covers both a missing key and a value that is not text. The pointer leads into the map, so
// don't use it after the map is changed.
const std::string* TextAt(const structure::Map& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  return v ? v->IfString() : nullptr;
}

// What a warning may say about an entry: its kind and its server, never a
// password, a user id or the rest of a link.
std::string Describe(const structure::Map& m) {
  const std::string* type = TextAt(m, "type");
  const std::string* server = TextAt(m, "server");
  return fmt::format("{}://{}", type ? *type : std::string("?"), server ? *server : std::string("?"));
}

// A name not yet taken: the name itself, else name-01, name-02, … skipping
// every name already in use, generated ones included.
std::string UniqueName(std::unordered_set<std::string>& taken, const std::string& name) {
  // insert both tests and reserves the name. If "HK" and "HK-01" are taken, "HK" becomes "HK-02";
  // the number is padded to two digits and grows past 99 as "HK-100".
  if (taken.insert(name).second) return name;
  for (size_t n = 1;; ++n) {
    std::string candidate = fmt::format("{}-{:02d}", name, n);
    if (taken.insert(candidate).second) return candidate;
  }
}

// NewProxiesParser fills the fields before the parser is handed out as a ProxiesParser. Parsing is
// const and keeps its working state in locals.
class proxiesParser final : public ProxiesParser {
 public:
  std::string name;
  TunnelPtr tunnel;
  ProxyBuilder builder;
  bool filterGiven = false;
  std::vector<regexp::RegexpPtr> filters;
  std::vector<regexp::RegexpPtr> excludes;
  std::vector<std::string> excludeTypes;
  std::string dialerProxy;
  std::optional<overrideSchema> override;
  std::string ageSecretKey;

  Result<ProxyList> Parse(std::string_view content) const override {
    std::string plain;
    if (content.size() > 33 && content.substr(0, kAgeArmorBegin.size()) == kAgeArmorBegin) {
      // Fetched on each parse, so a decrypter installed after this parser was made is still found.
      AgeDecrypter age = CurrentAge();
      if (!age.DecryptBytes) return errorf("decrypt config error: age decryption is not available");
      auto r = age.DecryptBytes(content, ageSecretKey);
      if (!r.ok()) return wrapf(r.error(), "decrypt config error: {}", r.error());
      plain = std::move(*r);
      // content now views plain, which is declared outside this block so that it lives until
      // parsing is done.
      content = plain;
    }

    // Kept until the link conversion has been tried, so that a failure of both reports both
    // reasons.
    Error yamlErr;
    auto doc = structure::ReadYAML(content);
    // An empty document reads as null and is treated as a mapping without `proxies`. Such content
    // fails here and is not tried as share links.
    if (doc.ok() && (doc->IsNull() || doc->IsMap())) {
      const structure::Value* list = doc->IsMap() ? doc->AsMap().Find("proxies") : nullptr;
      if (list == nullptr || list->IsNull()) return errorf("file must have a `proxies` field");
      if (list->IsList()) return ParseMappings(list->AsList(), false);
      yamlErr = errorf("yaml: `proxies` is not a list");
    } else if (doc.ok()) {
      // The content itself stays out of the text: share links carry secrets.
      yamlErr = errorf("yaml: the content is not a mapping");
    } else {
      yamlErr = doc.error();
    }
    auto converted = convert::ConvertsV2Ray(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    if (!converted.ok()) return errorf("{}, {}", yamlErr, converted.error());
    return ParseMappings(*converted, true);
  }

  Result<ProxyList> ParseList(const structure::List& mappings) const override {
    return ParseMappings(mappings, false);
  }

 private:
  // fromLinks changes only what a failed build does: a share link is skipped with a warning, while
  // a configured entry fails the whole list. Override errors fail the list in both cases.
  Result<ProxyList> ParseMappings(const structure::List& entries, bool fromLinks) const {
    // Two sets are needed: acceptedNames holds names as the source wrote them and drops repeated
    // entries, finalNames holds names given out after overrides and keeps them unique.
    std::unordered_set<std::string> acceptedNames;
    std::unordered_set<std::string> finalNames;
    // Each entry is taken (and overridden) at most once, whatever later
    // patterns make of its overridden name.
    std::vector<bool> taken(entries.size(), false);
    ProxyList result;
    // One pass per filter pattern makes the result follow the pattern order. With the filter
    // "JP`HK", entries HK1 and JP1 come out as JP1, HK1. Without a filter there is a single pass
    // with a null pattern.
    const size_t passes = filterGiven ? filters.size() : 1;
    for (size_t pass = 0; pass < passes; ++pass) {
      const regexp::Regexp* filter = filterGiven ? filters[pass].get() : nullptr;
      for (size_t idx = 0; idx < entries.size(); ++idx) {
        if (taken[idx]) continue;
        const structure::Map* m = entries[idx].IfMap();
        if (m == nullptr) {
          if (pass == 0) log::Warnln("[Provider] {}: skipped proxy {}: not a mapping", name, idx);
          taken[idx] = true;
          continue;
        }
        if (!excludeTypes.empty()) {
          const std::string* type = TextAt(*m, "type");
          // Once types are excluded, an entry whose type is not text is passed over as well,
          // without a warning.
          if (type == nullptr) continue;
          bool excluded = false;
          // ASCII case is ignored here, so "SS" excludes "ss", although building a proxy matches
          // the type exactly.
          for (const auto& t : excludeTypes) excluded = excluded || EqualFoldASCII(*type, t);
          if (excluded) continue;
        }
        const std::string* pname = TextAt(*m, "name");
        if (pname == nullptr) {
          if (pass == 0) log::Warnln("[Provider] {}: skipped proxy {} ({}): no name", name, idx, Describe(*m));
          taken[idx] = true;
          continue;
        }
        bool excluded = false;
        // Exclusion and filtering look at the source's name, not at the overridden one.
        for (const auto& e : excludes) excluded = excluded || e->MatchString(*pname);
        if (excluded) continue;
        if (filter && !filter->MatchString(*pname)) continue;
        // The first entry built under a source name wins. UniqueName therefore matters when
        // overrides make different names equal: "a1" and "a2" both renamed to "a" come out as "a"
        // and "a-01".
        if (acceptedNames.count(*pname)) continue;

        // Changes go to a copy; entries belongs to the caller, and pname keeps pointing into the
        // original.
        structure::Map mapping = *m;
        // Set before the override runs, so that a dialer-proxy in the override replaces this one.
        if (!dialerProxy.empty())
          mapping.Set(structure::Value("dialer-proxy"), structure::Value(dialerProxy));
        if (override) {
          if (auto st = override->Apply(mapping); !st.ok())
            return wrapf(st.error(), "proxy {} override error: {}", idx, st.error());
        }
        const std::string* overridden = TextAt(mapping, "name");
        // If the overridden name is missing or not text, the source's name is used.
        std::string finalName = UniqueName(finalNames, overridden ? *overridden : *pname);
        if (!overridden || finalName != *overridden)
          mapping.Set(structure::Value("name"), structure::Value(finalName));

        auto proxy = Build(mapping);
        if (!proxy.ok()) {
          if (!fromLinks) return wrapf(proxy.error(), "proxy {} error: {}", idx, proxy.error());
          // One unusable link does not cost the whole subscription.
          log::Warnln("[Provider] {}: skipped proxy {} ({}): it cannot be built", name, idx, Describe(mapping));
          // Returns the reserved name, so a later entry can have it without a number. The source
          // name was not yet accepted either, so a later link of the same name still gets its
          // chance.
          finalNames.erase(finalName);
          taken[idx] = true;
          continue;
        }
        acceptedNames.insert(*pname);
        taken[idx] = true;
        result.push_back(std::move(*proxy));
      }
    }
    // No proxies is an error and never an empty list; the text depends on whether a filter could
    // be the cause.
    if (result.empty()) {
      if (filterGiven) return errorf("doesn't match any proxy, please check your filter");
      return errorf("file doesn't have any proxy");
    }
    return result;
  }

  // A given builder replaces ParseProxy altogether and receives only the mapping and the provider
  // name, not the tunnel.
  Result<ProxyPtr> Build(const structure::Map& mapping) const {
    if (builder) return builder(mapping, name);
    std::vector<ProxyOptionFn> options{WithTunnelForAPI(tunnel), WithProviderName(name)};
    return ParseProxy(mapping, options);
  }
};

Result<std::string> SafePath(std::string_view p) {
  // The check is made on the resolved path, the same text that is returned, and not on the
  // configured one.
  std::string resolved = homePaths().Resolve(p);
  if (!IsSafePath(resolved)) return ErrNotSafePath(resolved);
  return resolved;
}

// The request time-out of HTTP proxy providers.
constexpr std::chrono::seconds kHTTPTimeout{20};

}  // namespace

void SetAgeDecrypter(AgeDecrypter decrypter) {
  // Each parser reads the hook when it needs it, so a change reaches existing parsers from their
  // next encrypted content on.
  std::lock_guard l(g_ageMu);
  AgeHook() = std::move(decrypter);
}

// Patterns are compiled here, so a bad expression fails the provider's creation and not a later
// parse.
Result<ProxiesParserPtr> NewProxiesParser(std::string name, TunnelPtr tunnel, std::string_view filter,
                                          std::string_view excludeFilter, ProxiesParserOptions options) {
  auto p = std::make_shared<proxiesParser>();
  p->name = std::move(name);
  p->tunnel = std::move(tunnel);
  p->builder = std::move(options.builder);
  if (!options.excludeType.empty())
    for (auto t : Split(options.excludeType, '|')) p->excludeTypes.emplace_back(t);
  if (!excludeFilter.empty()) {
    for (auto part : Split(excludeFilter, '`')) {
      auto re = regexp::Regexp::Compile(part, {.owner = "Provider"});
      if (!re.ok()) return wrapf(re.error(), "invalid excludeFilter regex: {}", re.error());
      p->excludes.push_back(*re);
    }
  }
  // Kept apart from the pattern list because it also selects the number of passes and the error
  // text for an empty result.
  p->filterGiven = !filter.empty();
  if (p->filterGiven) {
    for (auto part : Split(filter, '`')) {
      auto re = regexp::Regexp::Compile(part, {.owner = "Provider"});
      if (!re.ok()) return wrapf(re.error(), "invalid filter regex: {}", re.error());
      p->filters.push_back(*re);
    }
  }
  if (!options.ageSecretKey.empty()) {
    AgeDecrypter age = CurrentAge();
    // The key is tried now only if the hook can parse identities. Otherwise it is stored as given
    // and first used when encrypted content arrives.
    if (age.ParseIdentity) {
      if (auto st = age.ParseIdentity(options.ageSecretKey); !st.ok())
        return wrapf(st.error(), "invalid age-secret-key: {}", st.error());
    }
  }
  p->dialerProxy = std::move(options.dialerProxy);
  p->override = std::move(options.override);
  p->ageSecretKey = std::move(options.ageSecretKey);
  return ProxiesParserPtr(std::move(p));
}

void healthCheckSchema::describe(structure::Fields& v) {
  v("enable", Enable);
  v("url,omitempty", URL);
  v("interval,omitempty", Interval);
  v("timeout,omitempty", TestTimeout);
  v("lazy,omitempty", Lazy);
  v("expected-status,omitempty", ExpectedStatus);
}

void proxyProviderSchema::describe(structure::Fields& v) {
  v("type", Type);
  v("path,omitempty", Path);
  v("url,omitempty", URL);
  v("proxy,omitempty", Proxy);
  v("interval,omitempty", Interval);
  v("filter,omitempty", Filter);
  v("exclude-filter,omitempty", ExcludeFilter);
  v("exclude-type,omitempty", ExcludeType);
  v("dialer-proxy,omitempty", DialerProxy);
  v("size-limit,omitempty", SizeLimit);
  v("payload,omitempty", Payload);
  v("age-secret-key,omitempty", AgeSecretKey);
  v("health-check,omitempty", HealthCheck);
  v("override,omitempty", Override);
  v("header,omitempty", Header);
}

Result<ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Map& settings, TunnelPtr tunnel,
                                            ProxyBuilder builder) {
  proxyProviderSchema schema;
  if (Error e = structure::ProviderDecoder().Decode(settings, &schema)) return e;
  // A missing health-check section is treated as one with default values.
  healthCheckSchema hc = schema.HealthCheck.value_or(healthCheckSchema{});
  auto expected = utils::NewUnsignedRanges<uint16_t>(hc.ExpectedStatus);
  if (!expected.ok()) return expected.error();
  uint32_t hcInterval = 0;
  // Zero means no periodic checks. An enabled check with interval 0 gets 300 seconds, a negative
  // interval becomes 0, and a disabled check stays at 0 whatever its interval says.
  if (hc.Enable) hcInterval = hc.Interval == 0 ? 300 : static_cast<uint32_t>(std::max(hc.Interval, 0));
  // Created without proxies, so a check does nothing until setProxies has supplied some. A
  // negative timeout is clamped to 0, which selects the default.
  auto healthCheck = NewHealthCheck({}, hc.URL, static_cast<uint32_t>(std::max(hc.TestTimeout, 0)), hcInterval,
                                    hc.Lazy, std::move(*expected));

  ProxiesParserOptions options;
  options.excludeType = schema.ExcludeType;
  options.dialerProxy = schema.DialerProxy;
  options.override = schema.Override;
  options.ageSecretKey = schema.AgeSecretKey;
  options.builder = std::move(builder);
  // name is copied here because the provider constructors below still need it.
  auto parser = NewProxiesParser(name, std::move(tunnel), schema.Filter, schema.ExcludeFilter, std::move(options));
  if (!parser.ok()) return parser.error();

  structure::List payload;
  payload.reserve(schema.Payload.size());
  // Moves the maps out of the schema, whose Payload must not be read after this.
  for (auto& m : schema.Payload) payload.emplace_back(std::move(m));

  resource::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path.ok()) return path.error();
    vehicle = resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    // The path derived from the URL serves only when no path is configured; a configured one must
    // pass SafePath.
    std::string path = homePaths().GetPathByHash("proxies", schema.URL);
    if (!schema.Path.empty()) {
      auto p = SafePath(schema.Path);
      if (!p.ok()) return p.error();
      path = std::move(*p);
    }
    component::http::Header header;
    for (const auto& [k, values] : schema.Header) {
      // Different spellings of a header can share one canonical key, so values are appended and
      // not assigned, which would lose the earlier ones.
      auto& dst = header[component::http::CanonicalHeaderKey(k)];
      dst.insert(dst.end(), values.begin(), values.end());
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, std::move(header), kHTTPTimeout,
                                       schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // An inline provider has no vehicle and returns here, so the interval setting below plays no
    // part in it.
    auto p = NewInlineProvider(std::move(name), payload, std::move(*parser), std::move(healthCheck));
    if (!p.ok()) return p.error();
    return ProxyProviderPtr(std::move(*p));
  } else {
    // The sentinel error is wrapped so that the text can also name the type that was given.
    return wrapf(ErrUnsupportVehicleType(), "{}: {}", ErrUnsupportVehicleType(), schema.Type);
  }
  // A negative interval counts as 0.
  const auto interval = std::chrono::seconds(std::max(schema.Interval, 0));
  auto p = NewProxySetProvider(std::move(name), interval, payload, std::move(*parser), std::move(vehicle),
                               std::move(healthCheck));
  if (!p.ok()) return p.error();
  return ProxyProviderPtr(std::move(*p));
}

}  // namespace krav::adapter::provider
