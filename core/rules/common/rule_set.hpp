// RULE-SET: the flow matches the named rule provider.
//
// The rule asks for its provider on every match, so replacing the provider
// map (a configuration apply) takes effect at once. Providers are found
// through RuleProviderLookup, which the tunnel's provider map implements.
#pragma once

#include "rules/common/base.hpp"

#include <map>
#include <mutex>

namespace krav::rules::common {

// What a RULE-SET rule needs of a rule provider.
class RuleProviderMatcher {
 public:
  virtual ~RuleProviderMatcher() = default;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
};
using RuleProviderMatcherPtr = std::shared_ptr<RuleProviderMatcher>;

// The current rule providers by name.
class RuleProviderLookup {
 public:
  virtual ~RuleProviderLookup() = default;
  // Null for an unknown name.
  virtual RuleProviderMatcherPtr Find(std::string_view name) const = 0;
};
using RuleProviderLookupPtr = std::shared_ptr<const RuleProviderLookup>;

// A lookup over a map that is replaced whole.
class RuleProviderMap final : public RuleProviderLookup {
 public:
  using Map = std::map<std::string, RuleProviderMatcherPtr, std::less<>>;

  RuleProviderMap() = default;
  explicit RuleProviderMap(Map providers);
  void Replace(Map providers);
  RuleProviderMatcherPtr Find(std::string_view name) const override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Map> map_;
};

class RuleSet final : public Rule, public DomainMatcher, public IpMatcher {
 public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP,
          RuleProviderLookupPtr providers);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::RuleSet; }
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const IpAddr& ip) const override;

 private:
  RuleProviderMatcherPtr Provider() const;

  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
  RuleProviderLookupPtr providers_;
};

// providers may be null: the rule then never matches.
Result<RulePtr> NewRuleSet(std::string_view ruleProviderName, std::string adapter, bool isSrc,
                           bool noResolveIP, RuleProviderLookupPtr providers);

}  // namespace krav::rules::common
