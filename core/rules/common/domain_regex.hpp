// DOMAIN-REGEX: the expression matches somewhere in the host, ignoring case.
#pragma once

#include "rules/common/base.hpp"
#include "rules/common/regexp.hpp"

namespace krav::rules::common {

class DomainRegex final : public Base {
 public:
  DomainRegex(RegexpPtr regex, std::string adapter);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return regex_->String(); }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::DomainRegex; }

 private:
  RegexpPtr regex_;
  std::string adapter_;
};

// Fails with the engine's message when the expression does not compile.
Result<RulePtr> NewDomainRegex(std::string_view regex, std::string adapter);

}  // namespace krav::rules::common
