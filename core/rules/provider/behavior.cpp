/*
 * Maps rule behaviors and formats to text and back, without any state. The two spellings differ:
 * String gives "Domain" while ParseBehavior accepts just "domain", so String output cannot be
 * parsed back. The switches have no default; a value outside the enumerators drops to the return
 * after them.
 */
#include "rules/provider/behavior.hpp"

namespace krav::rules::provider {

std::string_view String(RuleBehavior b) noexcept {
  switch (b) {
    case RuleBehavior::Domain: return "Domain";
    case RuleBehavior::IPCIDR: return "IPCIDR";
    case RuleBehavior::Classical: return "Classical";
  }
  return "Unknown";
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return errorf("unsupported behavior type: {}", text);
}

std::string_view String(RuleFormat f) noexcept {
  switch (f) {
    case RuleFormat::YamlRule: return "YamlRule";
    case RuleFormat::TextRule: return "TextRule";
    case RuleFormat::MrsRule: return "MrsRule";
  }
  return "Unknown";
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // Empty text selects YAML, so a settings entry that leaves the format out is read as YAML.
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "mrs") return RuleFormat::MrsRule;
  return errorf("unsupported format type: {}", text);
}

uint8_t Byte(RuleBehavior b) noexcept {
  switch (b) {
    case RuleBehavior::Domain: return 0;
    case RuleBehavior::IPCIDR: return 1;
    case RuleBehavior::Classical: return 2;
  }
  return 255;
}

}  // namespace krav::rules::provider
