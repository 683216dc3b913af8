/*
 * Turns a parsed profile into the configuration map the core runs with. makeRealProfile works
 * through numbered steps on a map of its own: it drops some keys, writes the patch's settings over
 * the profile's, redirects provider caches, settles the DNS block and puts the added rules in
 * front. The order matters, since the DNS block chosen late can still raise the ipv6 setting
 * written early. A section of the wrong kind ends the build with an error instead of a partial
 * map.
 */
#include "profiles/config_build.hpp"

#include "core/yaml_text.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"
#include "profiles/text.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <filesystem>
#include <regex>

namespace tarvix::profiles {

namespace f = foundation;
namespace bj = boost::json;

namespace {

krav::Error kindError(std::string_view key, std::string_view want, const bj::value& got) {
  return krav::Error::New("type '" + std::string(f::json::kindName(got)) + "' is not a subtype of type '" +
                          std::string(want) + "' (" + std::string(key) + ")");
}

// The map under key: created empty when absent or null; a value of another
// kind fails.
krav::Result<bj::object*> mapAt(bj::object& obj, std::string_view key) {
  // The pointer returned leads into obj. Adding or erasing a key there may move its entries, so
  // finish with the pointer before the next such change.
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) {
    obj[key] = bj::object();
    return &obj[key].as_object();
  }
  if (!it->value().is_object()) return kindError(key, "Map<String, dynamic>", it->value());
  return &it->value().as_object();
}

bj::array texts(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(bj::string(s));
  return a;
}

// "1.1.1.1, 8.8.8.8" -> a list of two; a single piece stays the text.
bj::value splitValue(const std::string& value) {
  // Empty pieces, as from a leading separator, do not count. With fewer than two pieces the
  // original text comes back untrimmed, so "a, " stays "a, ".
  static const std::regex separators("[, ;]+");
  std::vector<std::string> pieces;
  for (std::sregex_token_iterator it(value.begin(), value.end(), separators, -1), end; it != end; ++it)
    if (it->length() > 0) pieces.push_back(it->str());
  if (pieces.size() >= 2) return texts(pieces);
  return bj::string(value);
}

std::string valueText(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return f::jsonText(v);
}

}  // namespace

// Expects a bare host: any colon selects the IPv6 form, so a port must not be attached. The suffix
// rule covers subdomains too, and no-resolve keeps the address rules from forcing a DNS lookup for
// connections made by name.
std::string directRuleFor(std::string_view host) {
  static const std::regex ipv4(R"(^\d{1,3}(\.\d{1,3}){3}$)");
  const std::string h(host);
  if (std::regex_match(h, ipv4)) return "IP-CIDR," + h + "/32,DIRECT,no-resolve";
  if (h.find(':') != std::string::npos) return "IP-CIDR6," + h + "/128,DIRECT,no-resolve";
  return "DOMAIN-SUFFIX," + h + ",DIRECT";
}

std::string urlDigest(std::string_view url) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(url.data(), url.size(), md, &n, EVP_md5(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

f::Tun realTunFor(const f::Tun& tun) {
  return tun.with(&f::Tun::autoRoute, true)
      .with(&f::Tun::stack, f::TunStack::mixed)
      .with(&f::Tun::routeAddress, std::vector<std::string>{});
}

// Only a boolean true under "enable" counts as the profile having its own DNS; a missing section,
// one of another kind or the text "true" all lead to the app's block. The build calls this with
// false to ask about the profile alone.
bool usesAppDns(const bj::object& profileConfig, bool overrideDns) {
  if (overrideDns) return true;
  const auto* dns = profileConfig.if_contains("dns");
  if (!dns || !dns->is_object()) return true;
  const auto* enable = dns->as_object().if_contains("enable");
  return !(enable && enable->is_bool() && enable->get_bool());
}

krav::Result<bj::object> makeRealProfile(const MakeRealProfileState& state) {
  return makeRealProfile(state, state.rawConfig ? *state.rawConfig : bj::object());
}

krav::Result<bj::object> makeRealProfile(const MakeRealProfileState& state, bj::object cfg) {
  const f::VortaConfig& p = state.realPatchConfig;

  for (auto key : kDroppedProfileKeys) cfg.erase(key);

  // 1. Top-level settings.
  cfg["external-controller"] = bj::string(f::wireName(p.externalController));
  // Without a secret any local program, and any web page through the
  // browser, could drive the controller.
  cfg["secret"] = bj::string(state.controllerSecret.reveal());
  cfg["external-ui"] = "";
  cfg["interface-name"] = "";
  cfg["external-ui-url"] = "";
  cfg["tcp-concurrent"] = p.tcpConcurrent;
  cfg["unified-delay"] = p.unifiedDelay;
  // Not final: step 13 turns this on when the DNS block in use has ipv6 true, but never turns it
  // off.
  cfg["ipv6"] = p.ipv6;
  cfg["log-level"] = bj::string(f::enumName(p.logLevel));
  cfg["keep-alive-interval"] = p.keepAliveInterval;
  cfg["mixed-port"] = p.mixedPort;
  cfg["port"] = p.port;
  cfg["socks-port"] = p.socksPort;
  cfg["redir-port"] = p.redirPort;
  cfg["tproxy-port"] = p.tproxyPort;
  cfg["find-process-mode"] = bj::string(f::enumName(p.findProcessMode));
  cfg["allow-lan"] = p.allowLan;
  cfg["mode"] = bj::string(f::enumName(p.mode));

  // 2. TUN.
  auto tun = mapAt(cfg, "tun");
  // Only the keys set below are replaced; others in the profile's section stay.
  if (!tun) return tun.error();
  (**tun)["enable"] = p.tun.enable;
  (**tun)["device"] = bj::string(p.tun.device);
  (**tun)["dns-hijack"] = texts(p.tun.dnsHijack);
  (**tun)["stack"] = bj::string(f::enumName(p.tun.stack));
  (**tun)["route-address"] = texts(p.tun.routeAddress);
  (**tun)["auto-route"] = p.tun.autoRoute;

  // 3.
  cfg["geodata-loader"] = bj::string(f::enumName(p.geodataLoader));

  // 4. Sniffer ports as texts.
  if (auto* sniffer = cfg.if_contains("sniffer"); sniffer && !sniffer->is_null()) {
    if (!sniffer->is_object()) return kindError("sniffer", "Map<String, dynamic>", *sniffer);
    if (auto* sniff = sniffer->as_object().if_contains("sniff"); sniff && sniff->is_object()) {
      // A list of 80 and "8080-8880" becomes "80" and "8080-8880". Entries without a list of ports
      // are left alone instead of failing the build.
      for (auto& entry : sniff->as_object()) {
        if (!entry.value().is_object()) continue;
        auto* ports = entry.value().as_object().if_contains("ports");
        if (!ports || !ports->is_array()) continue;
        bj::array out;
        for (const auto& port : ports->as_array()) out.emplace_back(bj::string(valueText(port)));
        *ports = std::move(out);
      }
    }
  }

  // 5.
  auto profile = mapAt(cfg, "profile");
  if (!profile) return profile.error();

  // 6. Provider caches under the profile's folder.
  for (auto [section, kind] : {std::pair{"proxy-providers", "proxies"}, std::pair{"rule-providers", "rules"}}) {
    // Only providers of type http with a url are redirected. For profile 7 a proxy provider goes
    // to providers/7/proxies/ plus the digest, whatever path the profile gave. The file name
    // depends on the URL alone, so a changed URL gets a new file, and equal URLs within a section
    // share one.
    auto* providers = cfg.if_contains(section);
    if (!providers || providers->is_null()) continue;
    if (!providers->is_object()) return kindError(section, "Map<String, dynamic>", *providers);
    for (auto& entry : providers->as_object()) {
      if (!entry.value().is_object()) continue;
      auto& provider = entry.value().as_object();
      const auto* type = provider.if_contains("type");
      const auto* url = provider.if_contains("url");
      if (!type || !type->is_string() || type->get_string() != "http" || !url || url->is_null()) continue;
      provider["path"] = bj::string(state.profilesPath + "/providers/" + std::to_string(state.profileId) + "/" +
                                    kind + "/" + urlDigest(valueText(*url)));
    }
  }

  // 7.-9.
  profile = mapAt(cfg, "profile");
  (**profile)["store-selected"] = false;
  cfg["geox-url"] = f::toJson(p.geoXUrl);
  cfg["global-ua"] = bj::string(p.globalUa ? *p.globalUa : state.defaultUA);

  // 10. Hosts.
  auto hosts = mapAt(cfg, "hosts");
  if (!hosts) return hosts.error();
  for (const auto& [name, value] : p.hosts) (**hosts)[name] = splitValue(value);

  // 11. DNS.
  auto dns = mapAt(cfg, "dns");
  if (!dns) return dns.error();
  // An empty map that mapAt has just created counts as not enabled, the same as a missing section.
  const bool profileDns = !usesAppDns(cfg, false);
  if (state.overrideDns || !profileDns) {
    f::Dns d = p.dns;
    if (!profileDns) {
      auto servers = d.nameserver;
      servers.push_back("system://");
      d = d.with(&f::Dns::nameserver, servers);
    }
    cfg["dns"] = f::toJson(d);
    // Steps 12 and 13 work through this pointer and have to see the new block.
    dns = &cfg["dns"].as_object();
    bj::object policy;
    for (const auto& [pattern, value] : d.nameserverPolicy) policy[pattern] = splitValue(value);
    (**dns)["nameserver-policy"] = std::move(policy);
  }

  // 12.
  if (state.appendSystemDns) {
    auto& servers = (**dns)["nameserver"];
    if (servers.is_null()) servers = bj::array();
    if (!servers.is_array()) return kindError("nameserver", "List<dynamic>", servers);
    bool present = false;
    // Step 11 may have added the entry already, or the profile may bring it; it must not appear
    // twice.
    for (const auto& s : servers.as_array()) present = present || (s.is_string() && s.get_string() == "system://");
    if (!present) servers.as_array().emplace_back("system://");
  }

  // 13.
  if (const auto* v6 = (*dns)->if_contains("ipv6"); v6 && v6->is_bool() && v6->get_bool()) cfg["ipv6"] = true;

  // 14. Rules: the added rules (MATCH retargeted) before the profile's.
  std::vector<std::string> rules;
  if (auto* r = cfg.if_contains("rules"); r && !r->is_null()) {
    if (!r->is_array()) return kindError("rules", "List<dynamic>", *r);
    for (const auto& line : r->as_array()) rules.push_back(valueText(line));
  }
  cfg.erase("rules");
  if (!state.addedRules.empty()) {
    std::vector<std::optional<f::ParsedRule>> parsed;
    bool wantsMatch = false;
    for (const auto& rule : state.addedRules) {
      // A rule that does not parse still takes a slot, so that parsed[i] keeps belonging to
      // addedRules[i].
      auto pr = f::parseRuleText(rule.value);
      parsed.push_back(pr ? std::optional(*pr) : std::nullopt);
      if (pr && pr->ruleTarget && upperAscii(*pr->ruleTarget) == "MATCH") wantsMatch = true;
    }
    std::optional<std::string> matchTarget;
    if (wantsMatch) {
      // Searched from the end, so the last MATCH rule with a target wins. If that target is Proxy,
      // an added rule aimed at MATCH is written out aimed at Proxy. When none is found, the added
      // rules keep their text.
      for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        auto pr = f::parseRuleText(*it);
        if (pr && pr->ruleAction == f::RuleAction::MATCH && pr->ruleTarget && !pr->ruleTarget->empty()) {
          matchTarget = pr->ruleTarget;
          break;
        }
      }
    }
    std::vector<std::string> added;
    for (std::size_t i = 0; i < state.addedRules.size(); ++i) {
      const auto& pr = parsed[i];
      if (matchTarget && pr && pr->ruleTarget && upperAscii(*pr->ruleTarget) == "MATCH")
        added.push_back(pr->with(&f::ParsedRule::ruleTarget, matchTarget).format());
      else
        added.push_back(state.addedRules[i].value);
    }
    // Rules are tried from the top, so the added ones go first, in their given order.
    rules.insert(rules.begin(), added.begin(), added.end());
  }
  cfg["rules"] = texts(rules);
  return cfg;
}

// ---- YAML: one writer, shared with the app controller ----

std::string encodeYaml(const bj::value& value) { return core::encodeYaml(value); }

}  // namespace tarvix::profiles
