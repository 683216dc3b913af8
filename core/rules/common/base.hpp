// What every rule kind shares: the empty provider list, the rule-line
// splitter, the factory's function type and the sub-rule sets.
#pragma once

#include "common/result.hpp"
#include "common/rule.hpp"
#include "common/strings.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krav::rules::common {

// Leaf rules refer to no rule provider.
class Base : public Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// The shared error of payloads that do not parse.
const Error& ErrPayload();  // "payloadRule error"

// Named rule lists of the configuration's sub-rules section. The
// configuration fills the map before any flow is matched; rules only read it.
using SubRules = std::map<std::string, std::vector<RulePtr>, std::less<>>;
using SubRulesPtr = std::shared_ptr<const SubRules>;

// The rule factory as nested lines and rule sets receive it.
using ParseRuleFunc = std::function<Result<RulePtr>(
    std::string_view tp, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRulesPtr& subRules)>;

// One rule line split into its fields.
struct RuleLine {
  std::string type;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits "TYPE,payload,target,params..." (withTarget) or the short form
// "TYPE,payload,params..." of nested lines and classical rule sets.
RuleLine ParseRulePayload(std::string_view line, bool withTarget);

// Types whose payload may hold commas; they take no parameters.
bool KeepsCommas(std::string_view type) noexcept;

// The first steps of every address rule: ask for the destination address
// unless the rule is a source rule or must not resolve, then pick the side.
const IpAddr& RuleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool isSourceIP,
                          bool noResolveIP);

// ASCII lower and upper case; names and codes of rules are ASCII.
using ::krav::ToLower;
using ::krav::ToUpper;
// Strips leading and trailing white space (blank, tab, line breaks).
std::string_view TrimSpace(std::string_view s) noexcept;

}  // namespace krav::rules::common
