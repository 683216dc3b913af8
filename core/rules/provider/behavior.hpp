// The kinds of a rule provider: what its content is (behaviour), how that
// content is written (format), and that every rule provider is of type Rule.
#pragma once

#include "common/result.hpp"
#include "component/resource/vehicle.hpp"

#include <cstdint>

#include <string_view>

namespace krav::rules::provider {

enum class RuleBehavior : int {
  Domain = 0,
  IPCIDR = 1,
  Classical = 2,
};
// "Domain", "IPCIDR", "Classical"; "Unknown" for other values.
std::string_view String(RuleBehavior b) noexcept;
// The one-byte form the binary rule-set header carries: 0, 1, 2; 255 for
// other values.
uint8_t Byte(RuleBehavior b) noexcept;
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

// Shared with the proxy providers, so it lives with the vehicles.
using component::resource::ProviderType;
using component::resource::String;

}  // namespace krav::rules::provider
