// DOMAIN-WILDCARD: the pattern ("*" any run, "?" one character) covers Host.
// Only Host is read, never the sniffed host.
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

class DomainWildcard final : public Base {
 public:
  DomainWildcard(std::string pattern, std::string adapter);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string pattern, std::string adapter);

// The wildcard test shared with the process rules: empty pattern only the
// empty value, "*" or equality always, else the glob match.
bool WildcardMatch(std::string_view pattern, std::string_view value) noexcept;

}  // namespace krav::rules::common
