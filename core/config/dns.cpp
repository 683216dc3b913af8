/*
 * Turns the DNS section of a document into runtime settings: server lists, per-domain policies,
 * filters and fake-IP pools. parseDNS drives the work, sending each server list through
 * parseNameServer and each policy table through parseNameServerPolicy before it builds the
 * filters. In the list filters, entries with a "geoip:", "geosite:" or "rule-set:" prefix become
 * matchers of their own, while plain ones are gathered into one set. Rule sets are looked up in
 * the rule providers, which must therefore be parsed first. The first error ends the parse.
 */
#include "config/dns.hpp"

#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "common/structure/text.hpp"
#include "common/url.hpp"
#include "dns/name_server_parser.hpp"
#include "rules/common/base.hpp"
#include "rules/common/geoip.hpp"
#include "rules/common/geosite.hpp"
#include "rules/common/rule_set.hpp"
#include "rules/parser.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace krav::config {

namespace cidr = component::cidr;
namespace trie = component::trie;
using rules::common::ToLower;
using rules::provider::RuleBehavior;

namespace {

// ---------------------------------------------------------------------------
// URLs of name servers: the shared reader, its errors naming the server.

using url::URL;

Result<URL> ParseURL(std::string_view raw) {
  auto u = url::ParseURL(raw);
  if (!u) return errorf("parse {}: {}", structure::text::Quote(raw), u.error().Message());
  return u;
}

// scheme://user@host/path, without query and fragment.
std::string RebuildURL(const URL& u) {
  std::string out = u.scheme + ":";
  // An opaque URL has no host or path to put together, so the text after the scheme is given back
  // as it is.
  if (!u.opaque.empty()) return out + u.opaque;
  if (!u.host.empty() || !u.path.empty() || u.hasUser) out += "//";
  if (u.hasUser) out += u.UserString() + "@";
  out += url::Escape(u.host, url::Encoding::Host);
  std::string path = u.EscapedPath();
  // A path without a leading slash would run into the host: "a:443" and "q" need the slash to
  // become "a:443/q".
  if (!path.empty() && path.front() != '/' && !u.host.empty()) out += "/";
  return out + path;
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view defPort) {
  auto split = SplitHostPort(host);
  // Just the missing-port error leads to a second try, so "dns.example" with default "53" becomes
  // "dns.example:53", while a malformed host keeps its own error. An IPv6 host is expected in
  // brackets, as NormalizeServer writes it, so that the added port can be told from the address.
  if (!split && split.error().Is(ErrMissingPort())) {
    split = SplitHostPort(std::string(host) + ":" + std::string(defPort));
  }
  if (!split) return split.error();
  return JoinHostPort(split->first, split->second);
}

bool IsIP(std::string_view text) { return IpAddr::Parse(text).ok(); }

// "system" gives a URL of its own; bare addresses are plain UDP servers.
std::string NormalizeServer(std::string_view text) {
  if (text == "system") return "system://";
  if (auto ip = IpAddr::Parse(text); ip.ok()) {
    if (ip->Is4()) return "udp://" + std::string(text);
    return "udp://[" + std::string(text) + "]";
  }
  if (text.find("://") != std::string_view::npos) return std::string(text);
  return "udp://" + std::string(text);
}

bool ValidRCode(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kCodes = {
      "success", "format_error", "server_failure", "name_error", "not_implemented", "refused"};
  // The comparison is exact: "refused" passes, "REFUSED" does not.
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// ---------------------------------------------------------------------------
// Matchers.

std::shared_ptr<const rules::common::RuleProviderLookup> Lookup(const RuleProviders& providers) {
  // Builds a map of its own from the provider entries, so that a rule holding the lookup does not
  // refer to the caller's map.
  rules::common::RuleProviderMap::Map map;
  for (const auto& [name, provider] : providers) map.emplace(name, provider);
  return std::make_shared<rules::common::RuleProviderMap>(std::move(map));
}

// The codes or names of "prefix:a,b": the text between the first and the
// second colon, split at commas.
std::vector<std::string> PrefixedList(std::string_view entry) {
  // "geosite:a,b" gives "a" and "b"; so does "geosite:a,b:c", since the text from the second colon
  // on is cut off. Without a colon npos + 1 wraps to 0 and the whole text is used.
  std::string_view rest = entry.substr(entry.find(':') + 1);
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string> out;
  // Empty pieces are kept: "geosite:a,,b" gives three texts, the middle one empty. The result
  // therefore has at least one element.
  for (size_t pos = 0;;) {
    auto comma = rest.find(',', pos);
    out.emplace_back(rest.substr(pos, comma == std::string_view::npos ? rest.npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

const rules::provider::RuleProviderPtr* FindProvider(const RuleProviders& providers, const std::string& name) {
  auto it = providers.find(name);
  // A name stored with a null provider counts as not found, so callers can use the provider
  // without a test of their own. The returned pointer refers into the map and is good while that
  // entry stays in it.
  return it == providers.end() || !it->second ? nullptr : &it->second;
}

// Null stands both for a rule that could not be made and for one of another type; filterRuleSet
// reports the two alike as not found.
std::shared_ptr<rules::common::RuleSet> NewRuleSetMatcher(const std::string& name, std::string_view context,
                                                          const RuleProviders& providers) {
  auto rule = rules::common::NewRuleSet(name, std::string(context), false, true, Lookup(providers));
  if (!rule) return nullptr;
  return std::dynamic_pointer_cast<rules::common::RuleSet>(*rule);
}

// A rule set for a DNS filter that matches by IP or by domain: a provider of
// the other behaviour is refused, a classical one is used for the rules of
// the wanted kind it holds.
Result<std::shared_ptr<rules::common::RuleSet>> filterRuleSet(const std::string& name, std::string_view context,
                                                              const RuleProviders& providers,
                                                              RuleBehavior refused, std::string_view expected,
                                                              std::string_view kind) {
  const auto* provider = FindProvider(providers, name);
  if (!provider) return errorf("not found rule-set: {}", name);
  RuleBehavior behavior = (*provider)->Behavior();
  // For an IP filter the refused behaviour is Domain: an IPCIDR provider passes silently, a
  // classical one passes with a warning, and a domain one ends in an error. The check comes before
  // the matcher is made, so that the error can name the actual behaviour.
  if (behavior == refused)
    return errorf("rule provider type error, except {},actual {}", expected, String(behavior));
  if (behavior == RuleBehavior::Classical)
    log::Warnln("{} provider is {}, only matching it contain {} rule", (*provider)->Name(), String(behavior), kind);
  auto m = NewRuleSetMatcher(name, context, providers);
  if (!m) return errorf("not found rule-set: {}", name);
  return m;
}

Result<IpMatcherPtr> IPRuleSetMatcher(const std::string& name, std::string_view context,
                                      const RuleProviders& providers) {
  // expected and kind serve the messages; the behaviour passed as refused is what decides.
  auto m = filterRuleSet(name, context, providers, RuleBehavior::Domain, "ipcidr", "ip");
  if (!m) return m.error();
  return IpMatcherPtr(*m);
}

Result<DomainMatcherPtr> DomainRuleSetMatcher(const std::string& name, std::string_view context,
                                              const RuleProviders& providers) {
  // The mirror image of IPRuleSetMatcher: here the IPCIDR providers are turned away.
  auto m = filterRuleSet(name, context, providers, RuleBehavior::IPCIDR, "domain", "domain");
  if (!m) return m.error();
  return DomainMatcherPtr(*m);
}

Result<DomainMatcherPtr> GeoSiteMatcher(std::string_view code, std::string_view context) {
  auto rule = rules::common::NewGEOSITE(code, std::string(context));
  if (!rule) return rule.error();
  // NewGEOSITE returns a general rule, which is of use here if it can also match domains. The cast
  // result shares ownership with the rule, so the matcher stays alive after the local pointer is
  // gone.
  auto m = std::dynamic_pointer_cast<const DomainMatcher>(*rule);
  if (!m) return errorf("GeoSite rule {} is not a domain matcher", code);
  return m;
}

// A policy value: one text or a list of them; list elements are written
// as text.
Result<std::vector<std::string>> DnsStringSlice(const structure::Value& v) {
  const auto bad = [] { return errorf("value format error, must be string or array"); };
  // A single text becomes a list of one, so the callers see one form. Outside a list no other
  // scalar is accepted.
  if (const auto* s = v.IfString()) return std::vector<std::string>{*s};
  const auto* list = v.IfList();
  if (!list) return bad();
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    // Scalars are turned back into text, so an unquoted 1 arrives as "1" and an unquoted true as
    // "true". One element of another type, such as a nested list, rejects the whole value.
    switch (e.type()) {
      case structure::Type::String: out.push_back(e.AsString()); break;
      case structure::Type::Bool: out.emplace_back(e.AsBool() ? "true" : "false"); break;
      case structure::Type::Int: out.push_back(fmt::format("{}", e.AsInt())); break;
      case structure::Type::Uint: out.push_back(fmt::format("{}", e.AsUint())); break;
      case structure::Type::Float: out.push_back(structure::text::FormatReal(e.AsFloat())); break;
      default: return bad();
    }
  }
  return out;
}

// Address-only servers: these resolve the names of the others.
bool PureIPServer(const NameServer& ns) {
  if (ns.Net == "system") return true;
  // Servers of the udp, tcp, tls and quic kinds keep their address as host and port, which this
  // test covers. Those of the https kind keep a URL, which the next test takes apart.
  if (auto split = SplitHostPort(ns.Addr); split.ok() && IsIP(split->first)) return true;
  if (auto u = ParseURL(ns.Addr); u.ok()) {
    // parseNameServer rebuilds https addresses with a port, so the host as it stands is not a bare
    // IP; Hostname() gives it without the port. A dhcp server on an interface such as "eth0" fails
    // each of these tests.
    if (IsIP(u->host) || IsIP(u->Hostname())) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                bool preferH3) {
  // Each text is normalised and read as a URL: the scheme picks the transport and the default
  // port, the fragment carries options. One bad entry fails the whole list, and the error gives
  // its index counted from 0.
  std::vector<NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    const std::string server = NormalizeServer(servers[idx]);
    auto u = ParseURL(server);
    if (!u) return errorf("DNS NameServer[{}] format error: {}", idx, u.error().Message());

    std::string proxyName;
    std::map<std::string, std::string> params;
    // The fragment is split at "&": "#p1&k=v" names the proxy "p1" and sets the parameter "k" to
    // "v". A piece without "=" is a proxy name, and when a name or a parameter is repeated the
    // later one wins.
    if (!u->fragment.empty()) {
      std::string_view frag = u->fragment;
      for (size_t pos = 0;;) {
        auto amp = frag.find('&', pos);
        std::string_view opt = frag.substr(pos, amp == std::string_view::npos ? frag.npos : amp - pos);
        if (auto eq = opt.find('='); eq != std::string_view::npos) {
          params[std::string(opt.substr(0, eq))] = std::string(opt.substr(eq + 1));
        } else {
          proxyName = std::string(opt);
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
      }
    }

    NameServer ns;
    // Starts as an empty success, which the system server keeps as its address. The other branches
    // put an address or an error in its place, and the error is reported in one spot after the
    // chain, with the index added.
    Result<std::string> addr = std::string();
    const std::string& scheme = u->scheme;
    if (scheme == "udp") {
      // Plain UDP leaves ns.Net at its default; the other transports set it.
      addr = HostWithDefaultPort(u->host, "53");
    } else if (scheme == "tcp") {
      ns.Net = "tcp";
      addr = HostWithDefaultPort(u->host, "53");
    } else if (scheme == "tls") {
      ns.Net = "tls";
      addr = HostWithDefaultPort(u->host, "853");
    } else if (scheme == "https" || scheme == "http") {
      // Both schemes share one transport name. The rebuilt URL keeps the original scheme, and the
      // default port follows it: 443 for https, 80 for http.
      ns.Net = "https";
      auto host = HostWithDefaultPort(u->host, scheme == "https" ? "443" : "80");
      if (host) {
        // The fields are copied one by one so that the fragment, which holds options for this
        // parser, stays out of the address. The host now has its port, so "dns.example" and
        // "dns.example:443" give the same https address and can be recognised as duplicates below.
        URL rebuilt;
        rebuilt.scheme = scheme;
        rebuilt.hasUser = u->hasUser;
        rebuilt.username = u->username;
        rebuilt.hasPassword = u->hasPassword;
        rebuilt.password = u->password;
        rebuilt.host = *host;
        rebuilt.path = u->path;
        rebuilt.rawPath = u->rawPath;
        addr = RebuildURL(rebuilt);
      } else {
        addr = host.error();
      }
    } else if (scheme == "quic") {
      ns.Net = "quic";
      addr = HostWithDefaultPort(u->host, "853");
    } else if (scheme == "dhcp") {
      // The interface is the text after "dhcp://"; a shorter text names none.
      constexpr size_t kPrefix = std::string_view("dhcp://").size();
      if (server.size() < kPrefix) {
        addr = errorf("missing dhcp interface name");
      } else {
        std::string iface = server.substr(kPrefix);
        if (iface == "system") {
          ns.Net = "system";
        } else {
          ns.Net = "dhcp";
          addr = std::move(iface);
        }
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      if (ValidRCode(u->host)) {
        addr = u->host;
      } else {
        addr = errorf("unsupported RCode type: {}", u->host);
      }
    } else if (scheme == "tailscale" || scheme == "ts") {
      ns.Net = "tailscale";
      // The host names a proxy here, so no port is added to it.
      if (u->host.empty()) {
        addr = errorf("missing Tailscale proxy name");
      } else {
        addr = u->host;
      }
    } else {
      return errorf("DNS NameServer[{}] unsupport scheme: {}", idx, scheme);
    }
    if (!addr) return errorf("DNS NameServer[{}] format error: {}", idx, addr.error().Message());

    // A proxy named in the fragment wins over respect-rules. "RULES" is filled in just for servers
    // that named none, so it appears in the same field as a real proxy name.
    if (respectRules && proxyName.empty()) proxyName = "RULES";
    ns.Addr = std::move(*addr);
    ns.ProxyName = std::move(proxyName);
    ns.Params = std::move(params);
    ns.PreferH3 = preferH3;
    // Compared once its fields are filled in, so the proxy and the parameters can take part in the
    // comparison as well as the address. The first of two equal servers keeps its place, and the
    // order of the list is otherwise unchanged.
    if (std::find(out.begin(), out.end(), ns) == out.end()) out.push_back(std::move(ns));
  }
  return out;
}

// The layer-3 adapters parse their own dns lists with this parser, rules
// and HTTP/3 preference off.
namespace {
// The initialiser does the work: the parser is installed during static initialisation, without a
// call from elsewhere.
const bool nameServerParserInstalled = [] {
  dns::SetNameServerParser(
      [](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); });
  return true;
}();
}  // namespace

Result<std::vector<Policy>> parseNameServerPolicy(const OrderedMap& policy, const RuleProviders& ruleProviders,
                                                  bool respectRules, bool preferH3) {
  // One key can name several targets. Each target gets a Policy of its own with the same servers,
  // and the policies follow the order of the table and, within a key, the order of the names.
  std::vector<Policy> out;
  for (const auto& pair : policy) {
    auto texts = DnsStringSlice(pair.Value);
    if (!texts) return texts.error();
    auto servers = parseNameServer(*texts, respectRules, preferH3);
    if (!servers) return servers.error();

    const std::string& key = pair.Key;
    std::vector<std::string> entries;
    // "geosite:a,b" becomes "geosite:a" and "geosite:b", and rule sets are handled alike: the
    // prefix is written once and holds for the whole list. Any other key with commas is split as
    // it stands, without trimming blanks, so "a.example,b.example" gives two domains.
    if (key.find(',') != std::string::npos) {
      if (HasPrefixFold(key, "geosite:")) {
        for (auto& code : PrefixedList(key)) entries.push_back("geosite:" + code);
      } else if (HasPrefixFold(key, "rule-set:")) {
        for (auto& name : PrefixedList(key)) entries.push_back("rule-set:" + name);
      } else {
        std::string_view rest = key;
        for (size_t pos = 0;;) {
          auto comma = rest.find(',', pos);
          entries.emplace_back(rest.substr(pos, comma == std::string_view::npos ? rest.npos : comma - pos));
          if (comma == std::string_view::npos) break;
          pos = comma + 1;
        }
      }
    } else if (HasPrefixFold(key, "geosite:")) {
      // The prefix was matched without regard to case, but the loop below compares exactly, so it
      // is written again in lower case: "GeoSite:x" becomes "geosite:x". The numbers 8 and 9 are
      // the lengths of the two prefixes.
      entries.push_back("geosite:" + key.substr(8));
    } else if (HasPrefixFold(key, "rule-set:")) {
      entries.push_back("rule-set:" + key.substr(9));
    } else {
      entries.push_back(key);
    }

    for (auto& entry : entries) {
      Policy p;
      // A copy, because the next entry of the same key needs the list again.
      p.NameServers = *servers;
      // A policy ends up with either a matcher or a domain. Rule sets and geosites become
      // matchers, and any other entry must be a valid domain pattern, which is kept as text.
      if (entry.starts_with("rule-set:")) {
        auto m = DomainRuleSetMatcher(entry.substr(9), "dns.nameserver-policy", ruleProviders);
        if (!m) return m.error();
        p.Matcher = std::move(*m);
      } else if (entry.starts_with("geosite:")) {
        auto m = GeoSiteMatcher(std::string_view(entry).substr(8), "dns.nameserver-policy");
        if (!m) return m.error();
        p.Matcher = std::move(*m);
      } else {
        if (!trie::ValidAndSplitDomain(entry).second) return errorf("DNS ResoverRule invalid domain: {}", entry);
        p.Domain = std::move(entry);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

Result<std::vector<RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                              const RuleProviders& ruleProviders,
                                              const rules::RuleSettings& settings) {
  std::vector<RulePtr> out;
  auto lookup = Lookup(ruleProviders);
  for (size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string& line = lines[idx];
    // Each line is written like a routing rule whose target is the action, for example
    // "DOMAIN,a.example,real-ip".
    auto parsed = rules::common::ParseRulePayload(line, true);
    // Lower-cased before the test, so "Real-IP" is accepted, and this form is what the rule gets
    // as its target.
    const std::string action = ToLower(parsed.target);
    if (action != "fake-ip" && action != "real-ip") {
      return errorf("dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'", idx,
                    line, action);
    }
    // Rule sets are examined before the rule is made, so that a missing set or one of the wrong
    // behaviour gets an error of its own. A set of IP ranges is refused because this filter
    // decides by name.
    if (parsed.type == "RULE-SET") {
      const auto* provider = FindProvider(ruleProviders, parsed.payload);
      if (!provider) return errorf("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", idx, line, parsed.payload);
      const RuleBehavior behavior = (*provider)->Behavior();
      if (behavior == RuleBehavior::IPCIDR) {
        return errorf("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical", idx,
                      line, String(behavior));
      }
      if (behavior == RuleBehavior::Classical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", (*provider)->Name(),
                    String(behavior));
      }
    }
    auto rule = rules::ParseRule(parsed.type, parsed.payload, action, parsed.params, nullptr, lookup, settings);
    if (!rule) return wrapf(rule.error(), "dns.fake-ip-filter[{}] [{}] error: {}", idx, line, rule.error());
    // The built rule is tested rather than the text of its type. Match is accepted beside the
    // domain types, so a list can end with a rule for all remaining names.
    switch ((*rule)->RuleType()) {
      case RuleType::Domain:
      case RuleType::DomainSuffix:
      case RuleType::DomainKeyword:
      case RuleType::DomainRegex:
      case RuleType::DomainWildcard:
      case RuleType::GeoSite:
      case RuleType::RuleSet:
      case RuleType::Match:
        break;
      default:
        return errorf("dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based rules allowed",
                      idx, line, parsed.type);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries,
                                              std::unique_ptr<cidr::IpCidrSet> existing, std::string_view context,
                                              const RuleProviders& ruleProviders, const rules::RuleSettings& settings) {
  // Prefixed entries become matchers in the order of the list; plain ranges share one set, which
  // is added last. A set passed as existing is taken over and extended, and it counts even when
  // entries is empty.
  std::vector<IpMatcherPtr> out;
  std::unique_ptr<cidr::IpCidrSet> set = std::move(existing);
  for (const auto& entry : entries) {
    if (HasPrefixFold(entry, "geoip:")) {
      for (const auto& code : PrefixedList(entry)) {
        // A prefix with several codes gives one matcher for each code.
        auto m = rules::common::NewGEOIP(code, std::string(context), false, false, settings.GeodataMode);
        if (!m) return m.error();
        out.push_back(std::move(*m));
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : PrefixedList(entry)) {
        auto m = IPRuleSetMatcher(name, context, ruleProviders);
        if (!m) return m.error();
        out.push_back(std::move(*m));
      }
    } else {
      // Made at the first plain entry, so a list of prefixed entries gives no empty set.
      if (!set) set = std::make_unique<cidr::IpCidrSet>();
      if (Error err = set->AddIpCidrForString(entry).error()) return err;
    }
  }
  if (set && !set->IsEmpty()) {
    // Merge runs after the last insertion and before the set is handed out as const, since nothing
    // can be added from then on.
    if (Error err = set->Merge().error()) return err;
    out.push_back(std::shared_ptr<const cidr::IpCidrSet>(std::move(set)));
  }
  return out;
}

Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                  std::unique_ptr<trie::DomainTrie<trie::NoValue>> existing,
                                                  std::string_view context, const RuleProviders& ruleProviders) {
  // Works like parseIPCIDR, with a trie in place of the range set: geosites and rule sets become
  // matchers of their own, plain names are collected and added last. Names passed in existing join
  // the same collection.
  std::vector<DomainMatcherPtr> out;
  auto names = std::move(existing);
  for (const auto& entry : entries) {
    if (HasPrefixFold(entry, "geosite:")) {
      for (const auto& code : PrefixedList(entry)) {
        auto m = GeoSiteMatcher(code, context);
        if (!m) return m.error();
        out.push_back(std::move(*m));
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : PrefixedList(entry)) {
        auto m = DomainRuleSetMatcher(name, context, ruleProviders);
        if (!m) return m.error();
        out.push_back(std::move(*m));
      }
    } else {
      if (!names) names = std::make_unique<trie::DomainTrie<trie::NoValue>>();
      if (Error err = names->Insert(entry).error()) return err;
    }
  }
  if (names && !names->IsEmpty()) {
    // The trie serves for collecting; the matcher handed out is the set built from it. A null set
    // adds nothing.
    if (auto set = names->NewDomainSet()) out.push_back(std::shared_ptr<const trie::DomainSet>(std::move(set)));
  }
  return out;
}

Result<DNS> parseDNS(const RawConfig& rawCfg, const RuleProviders& ruleProviders) {
  const RawDNS& cfg = rawCfg.DNS;
  // The checks that compare fields with each other come before any parsing, so such a mistake is
  // reported ahead of errors in single entries.
  if (cfg.Enable && cfg.NameServer.empty()) {
    return errorf("if DNS configuration is turned on, NameServer cannot be empty");
  }
  // A server reached through the rules may need a proxy, and looking up that proxy's own host name
  // through the same server would go round in a circle. Hence separate servers for proxy names are
  // required.
  if (cfg.RespectRules && cfg.ProxyServerNameserver.empty()) {
    return errorf("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  }

  DNS dns;
  dns.Enable = cfg.Enable;
  dns.PreferH3 = cfg.PreferH3;
  dns.IPv6 = cfg.IPv6;
  dns.IPv6Timeout = cfg.IPv6Timeout;
  dns.UseHosts = cfg.UseHosts;
  dns.UseSystemHosts = cfg.UseSystemHosts;
  dns.Listen = cfg.Listen;
  dns.EnhancedMode = cfg.EnhancedMode;
  dns.CacheAlgorithm = cfg.CacheAlgorithm;
  dns.CacheMaxSize = cfg.CacheMaxSize;

  auto nameServer = parseNameServer(cfg.NameServer, cfg.RespectRules, cfg.PreferH3);
  if (!nameServer) return nameServer.error();
  dns.NameServer = std::move(*nameServer);
  auto fallback = parseNameServer(cfg.Fallback, cfg.RespectRules, cfg.PreferH3);
  if (!fallback) return fallback.error();
  dns.Fallback = std::move(*fallback);

  auto policy = parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, cfg.RespectRules, cfg.PreferH3);
  if (!policy) return policy.error();
  dns.NameServerPolicy = std::move(*policy);

  // respect-rules is passed as false here and for the proxy policy, the direct servers and the
  // default servers, so none of them is given the "RULES" proxy. A proxy named in a server's
  // fragment is still kept.
  auto proxyServer = parseNameServer(cfg.ProxyServerNameserver, false, cfg.PreferH3);
  if (!proxyServer) return proxyServer.error();
  dns.ProxyServerNameserver = std::move(*proxyServer);
  auto proxyPolicy = parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, ruleProviders, false, cfg.PreferH3);
  if (!proxyPolicy) return proxyPolicy.error();
  dns.ProxyServerPolicy = std::move(*proxyPolicy);
  // The policy refines the general list of proxy-name servers, so it is refused when there is no
  // such list for the names it does not cover.
  if (!dns.ProxyServerPolicy.empty() && dns.ProxyServerNameserver.empty()) {
    return errorf("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }

  auto direct = parseNameServer(cfg.DirectNameServer, false, cfg.PreferH3);
  if (!direct) return direct.error();
  dns.DirectNameServer = std::move(*direct);
  dns.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  // Required whether or not DNS is enabled, since the test does not look at cfg.Enable.
  if (cfg.DefaultNameserver.empty()) return errorf("default nameserver should have at least one nameserver");
  auto defaults = parseNameServer(cfg.DefaultNameserver, false, cfg.PreferH3);
  if (!defaults) return defaults.error();
  dns.DefaultNameserver = std::move(*defaults);
  for (const auto& ns : dns.DefaultNameserver) {
    // A server given by name would itself have to be looked up before it could help the others.
    // The system servers are accepted as well.
    if (!PureIPServer(ns)) return errorf("default nameserver should be pure IP");
  }

  // The ranges are read in each DNS mode, not just with fake IPs, because tunInet4Address takes
  // the adapter's address from FakeIPRange. An empty text leaves the range invalid, which is what
  // the IsValid tests look for.
  if (!cfg.FakeIPRange.empty()) {
    auto prefix = IpPrefix::Parse(cfg.FakeIPRange);
    if (!prefix) return prefix.error();
    if (!prefix->Addr().Is4()) return errorf("dns.fake-ip-range must be a IPv4 prefix");
    dns.FakeIPRange = *prefix;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto prefix = IpPrefix::Parse(cfg.FakeIPRange6);
    if (!prefix) return prefix.error();
    if (!prefix->Addr().Is6()) return errorf("dns.fake-ip-range6 must be a IPv6 prefix");
    dns.FakeIPRange6 = *prefix;
  }

  if (cfg.EnhancedMode == DNSMode::FakeIP) {
    // The fallback servers' own names never get fake addresses.
    std::unique_ptr<trie::DomainTrie<trie::NoValue>> names;
    if (!dns.Fallback.empty()) {
      names = std::make_unique<trie::DomainTrie<trie::NoValue>>();
      for (const auto& fb : dns.Fallback) {
        if (IsIP(fb.Addr)) continue;
        (void)names->Insert(fb.Addr);
      }
    }
    FakeIPSkipper skipper;
    skipper.Mode = cfg.FakeIPFilterMode;
    // In rule mode the filter entries are rule lines with an action each; in the other modes they
    // are domains, geosites and rule sets.
    if (skipper.Mode == FilterMode::Rule) {
      auto ruleList = parseFakeIPRules(cfg.FakeIPFilter, ruleProviders, rules::RuleSettings{rawCfg.GeodataMode});
      if (!ruleList) return ruleList.error();
      skipper.Rules = std::move(*ruleList);
    } else {
      auto host = parseDomain(cfg.FakeIPFilter, std::move(names), "dns.fake-ip-filter", ruleProviders);
      if (!host) return host.error();
      skipper.Host = std::move(*host);
    }
    dns.FakeIPSkipper = std::move(skipper);
    dns.FakeIPTTL = cfg.FakeIPTTL;
    const bool persist = rawCfg.Profile.StoreFakeIP;
    // The size and the persist flag are given twice, once to the pool and once to the record that
    // describes it, so they must be changed together.
    auto makePool = [persist](const IpPrefix& range) -> Result<FakeIPPool> {
      auto pool = dns::fakeip::New({range, 1000, persist, nullptr});
      if (!pool) return pool.error();
      return FakeIPPool{range, 1000, persist, std::move(*pool)};
    };
    if (dns.FakeIPRange.IsValid()) {
      auto pool = makePool(dns.FakeIPRange);
      if (!pool) return pool.error();
      dns.FakeIPPool = std::move(*pool);
    }
    if (dns.FakeIPRange6.IsValid()) {
      auto pool = makePool(dns.FakeIPRange6);
      if (!pool) return pool.error();
      dns.FakeIPPool6 = std::move(*pool);
    }
    // One range is enough. parseDocument clears the IPv6 range when IPv6 is off or unusable, so a
    // document that sets just that range fails here on such a system.
    if (!dns.FakeIPPool && !dns.FakeIPPool6) {
      return errorf("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  // Without fallback servers the filters stay empty, and no geo data is loaded for them.
  if (!cfg.Fallback.empty()) {
    const RawFallbackFilter& ff = cfg.FallbackFilter;
    if (ff.GeoIP) {
      auto geoip = rules::common::NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true,
                                           rawCfg.GeodataMode);
      if (!geoip) return wrapf(geoip.error(), "load GeoIP dns fallback filter error, {}", geoip.error());
      // The GEOIP rule is wrapped for the fallback decision instead of being added bare as in
      // parseIPCIDR.
      dns.FallbackIPFilter.push_back(std::make_shared<rules::common::DnsFallbackFilter>(std::move(*geoip)));
    }
    if (!ff.IPCIDR.empty()) {
      // Filled here and not by parseIPCIDR, because the entries are plain ranges without prefixes
      // and an error has to name the index of its entry.
      auto set = std::make_shared<cidr::IpCidrSet>();
      for (size_t idx = 0; idx < ff.IPCIDR.size(); ++idx) {
        if (Error err = set->AddIpCidrForString(ff.IPCIDR[idx]).error()) {
          return wrapf(err, "DNS FallbackIP[{}] format error: {}", idx, err);
        }
      }
      if (Error err = set->Merge().error()) return err;
      dns.FallbackIPFilter.push_back(std::move(set));
    }
    if (!ff.Domain.empty()) {
      // A local trie that gathers the names; the set built from it is what the filter keeps.
      trie::DomainTrie<trie::NoValue> names;
      for (size_t idx = 0; idx < ff.Domain.size(); ++idx) {
        if (Error err = names.Insert(ff.Domain[idx]).error()) {
          return wrapf(err, "DNS FallbackDomain[{}] format error: {}", idx, err);
        }
      }
      if (auto set = names.NewDomainSet()) {
        dns.FallbackDomainFilter.push_back(std::shared_ptr<const trie::DomainSet>(std::move(set)));
      }
    }
    if (!ff.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (size_t idx = 0; idx < ff.GeoSite.size(); ++idx) {
        // The entries are bare codes without the "geosite:" prefix, so they go to the matcher as
        // they are, one matcher for each code.
        auto m = GeoSiteMatcher(ff.GeoSite[idx], "dns.fallback-filter.geosite");
        if (!m) return wrapf(m.error(), "DNS FallbackGeosite[{}] format error: {}", idx, m.error());
        dns.FallbackDomainFilter.push_back(std::move(*m));
      }
    }
  }
  return dns;
}

}  // namespace krav::config
