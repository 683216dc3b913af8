// DOMAIN-KEYWORD: the keyword occurs in the host.
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

// The keyword serves both as the search text and as the reported payload, so it is kept exactly as
// given.
class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return keyword_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::DomainKeyword; }

 private:
  // No case folding is done here. An empty keyword is found at position 0 of every host.
  std::string keyword_;
  std::string adapter_;
};

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string keyword, std::string adapter);

}  // namespace krav::rules::common
