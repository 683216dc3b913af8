// The rule factory: a rule object for a rule line's type, payload, target
// and parameters.
#pragma once

#include "rules/common/base.hpp"
#include "rules/common/rule_set.hpp"

namespace krav::rules {

// What building a rule reads of the general settings. A document's parse
// passes the document's own; rule providers that load later build with the
// settings in force at that time.
struct RuleSettings {
  bool GeodataMode = false;
};
RuleSettings SettingsInForce();

// type is upper case (as ParseRulePayload gives it); subRules is used only
// by SUB-RULE; providers serves RULE-SET rules (null: they never match).
Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const common::SubRulesPtr& subRules,
                          const common::RuleProviderLookupPtr& providers = nullptr);
// The same for the given settings (the form above takes the ones in force).
Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const common::SubRulesPtr& subRules,
                          const common::RuleProviderLookupPtr& providers, const RuleSettings& settings);

// ParseRule bound to a provider lookup, as logic rules and classical rule
// sets receive the factory: with the settings in force at each call, or
// with fixed ones.
common::ParseRuleFunc RuleFactory(common::RuleProviderLookupPtr providers);
common::ParseRuleFunc RuleFactory(common::RuleProviderLookupPtr providers, RuleSettings settings);

}  // namespace krav::rules
