// The rule factory: a rule object for a rule line's type, payload, target
// and parameters.
#pragma once

#include "rules/common/base.hpp"
#include "rules/common/rule_set.hpp"

namespace krav::rules {

// type is upper case (as ParseRulePayload gives it); subRules is used only
// by SUB-RULE; providers serves RULE-SET rules (null: they never match).
Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const common::SubRulesPtr& subRules,
                          const common::RuleProviderLookupPtr& providers = nullptr);

// ParseRule bound to a provider lookup, as logic rules and classical rule
// sets receive the factory.
common::ParseRuleFunc RuleFactory(common::RuleProviderLookupPtr providers);

}  // namespace krav::rules
