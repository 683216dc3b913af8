// The kinds of a rule provider: what its content is (behaviour), how that
// content is written (format), and that every rule provider is of type Rule.
#pragma once

#include "common/result.hpp"

#include <string_view>

namespace krav::rules::provider {

enum class RuleBehavior : int {
  Domain = 0,
  IPCIDR = 1,
  Classical = 2,
};
// "Domain", "IPCIDR", "Classical"; "Unknown" for other values.
std::string_view String(RuleBehavior b) noexcept;
// "domain", "ipcidr", "classical", exactly; else "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);

enum class RuleFormat : int {
  YamlRule = 0,
  TextRule = 1,
  MrsRule = 2,
};
// "YamlRule", "TextRule", "MrsRule"; "Unknown" for other values.
std::string_view String(RuleFormat f) noexcept;
// "" or "yaml", "text", "mrs", exactly; else "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

enum class ProviderType : int {
  Proxy = 0,
  Rule = 1,
};
// "Proxy", "Rule"; "Unknown" for other values.
std::string_view String(ProviderType t) noexcept;

}  // namespace krav::rules::provider
