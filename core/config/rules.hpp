// Rule providers, named sub-rule lists and the main rule list of a
// configuration. Every target a rule names is checked here, against the
// outbounds, the sub-rule names and the rule providers, so that a document
// naming something missing is refused when it is parsed instead of failing
// while traffic flows.
#pragma once

#include "common/result.hpp"
#include "common/rule.hpp"
#include "config/raw_config.hpp"
#include "rules/common/base.hpp"
#include "rules/parser.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/tunnel.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::config {

// Outbounds by name (proxies and groups, with the built-ins).
using ProxyTable = tunnel::ProxyTable;
using RuleProviders = std::unordered_map<std::string, rules::provider::RuleProviderPtr>;
// The named lists of `sub-rules`, rules not wrapped. SUB-RULE rules hold the
// table weakly: whoever routes by them keeps this pointer alive.
using SubRulesPtr = std::shared_ptr<rules::common::SubRules>;

// The list name of the main rule list; it is the one whose rules count hits.
inline constexpr std::string_view kMainRuleList = "rules";

// One provider for each `rule-providers` entry; a provider's own error is
// returned unchanged.
Result<RuleProviders> parseRuleProviders(const RawConfig& raw);

// The document's settings its rules are built with (the GeoIP rules of
// geodata mode load their matchers while the document is parsed).
rules::RuleSettings ruleSettingsOf(const RawConfig& raw);

// Every `sub-rules` list, checked against the outbounds, the other lists
// (whatever their order) and the providers; lists that refer to each other
// in a circle are refused. The rules are built with the document's settings.
Result<SubRulesPtr> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                  const RuleProviders& providers);

// The rules of one list. listName is "rules" or "sub-rules[NAME]"; it starts
// every error text, and only the main list's rules are wrapped in counters.
Result<std::vector<RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                        const RuleProviders& providers, const SubRulesPtr& subRules,
                                        std::string_view listName, const rules::RuleSettings& settings = {});

// The sub-rule table as the tunnel keeps it.
tunnel::SubRuleTable ToSubRuleTable(const rules::common::SubRules& subRules);
// The providers as the tunnel keeps them.
tunnel::RuleProviderTable ToRuleProviderTable(const RuleProviders& providers);

}  // namespace krav::config
