// DOMAIN: the host equals the domain.
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

class Domain final : public Base {
 public:
  // domain is already lower case (the factory lowers it).
  Domain(std::string domain, std::string adapter);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return domain_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

std::shared_ptr<Domain> NewDomain(std::string domain, std::string adapter);

}  // namespace krav::rules::common
