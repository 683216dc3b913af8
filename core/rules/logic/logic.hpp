// AND, OR, NOT and SUB-RULE: rules built from parenthesised conditions
// "((TYPE,payload),(TYPE,payload))". A SUB-RULE rule hands a flow that
// meets its one condition to a named sub-rule set, which decides the target.
#pragma once

#include "rules/common/base.hpp"

#include <mutex>

namespace krav::rules::logic {

using common::ParseRuleFunc;
using common::SubRulesPtr;

// The positions of one matching pair of parentheses.
struct Range {
  size_t start = 0;
  size_t end = 0;
};

class Logic final : public Rule {
 public:
  Logic(std::string payload, std::string adapter, ::krav::RuleType ruleType,
        std::vector<RulePtr> rules, SubRulesPtr subRules);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // AND, OR and NOT render their conditions, once.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  ::krav::RuleType RuleType() const override { return ruleType_; }

  const std::vector<RulePtr>& Rules() const noexcept { return rules_; }

 private:
  RuleMatch MatchSubRules(Metadata& metadata, const RuleMatchHelper& helper,
                          std::string_view name) const;

  mutable std::string payload_;
  std::string adapter_;
  ::krav::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  // Weak: the sets hold SUB-RULE rules that name them again, and the
  // configuration that owns the sets keeps them alive while it routes.
  std::weak_ptr<const common::SubRules> subRules_;
  mutable std::once_flag payloadOnce_;
};

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter,
                                      const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter,
                                     const ParseRuleFunc& parse);
// Exactly one condition, else "not rule must contain one rule".
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter,
                                      const ParseRuleFunc& parse);
// adapter names the sub-rule set; exactly one condition, else
// "Sub-Rule rule must contain one rule".
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string adapter,
                                          SubRulesPtr subRules, const ParseRuleFunc& parse);

// Logic rules nested deeper than this are refused, so a hostile line cannot
// exhaust the stack of the parser.
inline constexpr int kMaxLogicDepth = 32;

}  // namespace krav::rules::logic
