// DOMAIN-SUFFIX: the host is the suffix or ends with "." and the suffix.
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return suffix_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string suffix, std::string adapter);

}  // namespace krav::rules::common
