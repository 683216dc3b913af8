// The dns section checked and turned into the runtime DNS record: name
// servers from their URL forms, policies by domain, GeoSite code or rule
// set, the fake-IP pools and filter, and the fallback filter. Nothing here
// resolves; the records are what the DNS subsystem is built from.
//
// Also the matcher-list builders that turn lists of domains, address ranges,
// geo codes and rule-set names into matchers (the sniffer uses them too).
#pragma once

#include "common/adapter.hpp"
#include "common/constant.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/rule.hpp"
#include "component/cidr/ipcidr_set.hpp"
#include "component/trie/domain.hpp"
#include "config/ordered_map.hpp"
#include "config/raw_config.hpp"
#include "dns/client.hpp"
#include "dns/fakeip.hpp"
#include "rules/parser.hpp"
#include "rules/provider/provider.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::config {

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const IpMatcher>;
// The rule providers of the document by name (the same alias as the rule
// parser's, so both headers can be included together).
using RuleProviders = std::unordered_map<std::string, rules::provider::RuleProviderPtr>;

// One upstream server of the resolver, and the servers for the names a
// domain pattern or a matcher covers: the DNS subsystem's own records.
// Duplicate servers are dropped by their equality.
using NameServer = dns::NameServer;
using Policy = dns::Policy;

// What a fake-IP pool is made from; the pool itself belongs to the DNS
// subsystem.
struct FakeIPPool {
  IpPrefix IPNet;
  int Size = 1000;
  // Keep the pool's records in the cache file ("fakeip" / "fakeip6").
  bool Persistence = false;
  // The pool made from the record while parsing, so a range without an
  // address to hand out rejects the configuration.
  dns::fakeip::PoolPtr Pool;
};

// Which names get no fake address.
struct FakeIPSkipper {
  // Mode rule: rules whose target is "fake-ip" or "real-ip".
  std::vector<RulePtr> Rules;
  // Other modes: the names of the list.
  std::vector<DomainMatcherPtr> Host;
  FilterMode Mode = FilterMode::BlackList;
};

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<config::NameServer> NameServer;
  std::vector<config::NameServer> Fallback;
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  DNSMode EnhancedMode = DNSMode::Normal;
  std::vector<config::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  // Invalid when the document gives none.
  IpPrefix FakeIPRange;
  std::optional<config::FakeIPPool> FakeIPPool;
  IpPrefix FakeIPRange6;
  std::optional<config::FakeIPPool> FakeIPPool6;
  std::optional<config::FakeIPSkipper> FakeIPSkipper;
  int FakeIPTTL = 0;
  std::vector<Policy> NameServerPolicy;
  std::vector<config::NameServer> ProxyServerNameserver;
  std::vector<Policy> ProxyServerPolicy;
  std::vector<config::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// The dns section of the document; the first problem ends the parse. Its
// rules and GeoIP filters are built with the document's settings.
Result<DNS> parseDNS(const RawConfig& cfg, const RuleProviders& ruleProviders);

// Name-server texts in order, duplicates dropped. respectRules gives servers
// that name no proxy the proxy "RULES".
Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                bool preferH3);

// One policy per domain entry of the map's keys, in document order.
Result<std::vector<Policy>> parseNameServerPolicy(const OrderedMap& policy, const RuleProviders& ruleProviders,
                                                  bool respectRules, bool preferH3);

// The fake-ip-filter lines of mode rule.
Result<std::vector<RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                              const RuleProviders& ruleProviders,
                                              const rules::RuleSettings& settings = {});

// Entries "geoip:codes", "rule-set:names" and address ranges; the ranges go
// into existing (or a new set) and come last. context is the target name of
// every matcher made.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries,
                                              std::unique_ptr<component::cidr::IpCidrSet> existing,
                                              std::string_view context, const RuleProviders& ruleProviders,
                                              const rules::RuleSettings& settings = {});

// Entries "geosite:codes", "rule-set:names" and domain patterns; the
// patterns go into existing (or a new trie) and come last, as a domain set.
Result<std::vector<DomainMatcherPtr>> parseDomain(
    const std::vector<std::string>& entries,
    std::unique_ptr<component::trie::DomainTrie<component::trie::NoValue>> existing, std::string_view context,
    const RuleProviders& ruleProviders);

}  // namespace krav::config
