/*
 * Delegates a flow to a provider found by name and returns the provider's verdict with the rule's
 * own adapter. Each match looks the name up again and holds a shared pointer to what it found, so
 * replacing the map meanwhile does not destroy the provider in use. MatchDomain and MatchIp ask
 * the same provider with metadata that holds just one domain or address.
 */
#include "rules/common/rule_set.hpp"

namespace krav::rules::common {

RuleProviderMap::RuleProviderMap(Map providers)
    : map_(std::make_shared<const Map>(std::move(providers))) {}

void RuleProviderMap::Replace(Map providers) {
  auto next = std::make_shared<const Map>(std::move(providers));
  // The guard is declared after next, so it unlocks before the old map, by then in next, is
  // released.
  std::lock_guard l(mu_);
  map_.swap(next);
}

RuleProviderMatcherPtr RuleProviderMap::Find(std::string_view name) const {
  std::shared_ptr<const Map> map;
  {
    std::lock_guard l(mu_);
    map = map_;
  }
  // Null when the object was default-constructed and Replace has not run yet.
  if (!map) return nullptr;
  auto it = map->find(name);
  return it == map->end() ? nullptr : it->second;
}

RuleSet::RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP,
                 RuleProviderLookupPtr providers)
    : ruleProviderName_(std::move(ruleProviderName)),
      adapter_(std::move(adapter)),
      isSrc_(isSrc),
      noResolveIP_(noResolveIP),
      providers_(std::move(providers)) {}

RuleProviderMatcherPtr RuleSet::Provider() const {
  return providers_ ? providers_->Find(ruleProviderName_) : nullptr;
}

RuleMatch RuleSet::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  auto provider = Provider();
  if (!provider) return {false, adapter_};
  RuleMatchHelper h = helper;
  // The provider is left no callback to resolve with; the caller's helper stays unchanged because
  // h is a copy.
  if (isSrc_ || noResolveIP_) h.ResolveIP = nullptr;
  if (!isSrc_) return {provider->Match(metadata, h), adapter_};
  // The provider sees the source side as the destination; swap back even
  // when the match throws.
  struct SwapBack {
    Metadata& m;
    ~SwapBack() { m.SwapSrcDst(); }
  };
  metadata.SwapSrcDst();
  SwapBack back{metadata};
  // The result is built before back is destroyed, so the provider still sees the swapped sides.
  return {provider->Match(metadata, h), adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  auto provider = Provider();
  if (!provider) return false;
  Metadata m;
  m.Host = std::string(domain);
  return provider->Match(m, {});
}

bool RuleSet::MatchIp(const IpAddr& ip) const {
  auto provider = Provider();
  if (!provider) return false;
  Metadata m;
  m.DstIP = ip;
  return provider->Match(m, {});
}

Result<RulePtr> NewRuleSet(std::string_view ruleProviderName, std::string adapter, bool isSrc,
                           bool noResolveIP, RuleProviderLookupPtr providers) {
  return RulePtr(std::make_shared<RuleSet>(std::string(ruleProviderName), std::move(adapter), isSrc,
                                           noResolveIP, std::move(providers)));
}

}  // namespace krav::rules::common
