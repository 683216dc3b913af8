// MATCH: every flow. (The class cannot be called Match: that is the name
// of its operation.)
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata&, const RuleMatchHelper&) override { return {true, adapter_}; }
  std::string Payload() const override { return {}; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::Match; }

 private:
  std::string adapter_;
};

inline RulePtr NewMatch(std::string adapter) { return std::make_shared<MatchRule>(std::move(adapter)); }

}  // namespace krav::rules::common
