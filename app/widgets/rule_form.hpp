// The rule dialog's form: the rule types it knows and offers, how a rule
// line (keyword, payload, target, options, joined by ",") splits into the
// form's fields, and the form's start state. Plain C++ (no Qt), so the fuzz
// build compiles this file alone.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::widgets {

enum class RuleType {
  DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR, IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP,
  SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT, IN_TYPE, IN_USER, IN_NAME,
  PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP, RULE_SET, AND, OR,
  NOT, SUB_RULE, MATCH,
};

inline constexpr std::size_t kRuleTypeCount = 33;

// Every type in declaration order.
std::span<const RuleType> allRuleTypes();
// The keyword in rule lines: the name with hyphens ("IP-CIDR6", "SUB-RULE").
std::string_view ruleKeyword(RuleType type);
std::optional<RuleType> ruleTypeOfKeyword(std::string_view keyword);
// What the dialog offers for a rule: all but MATCH, RULE-SET and SUB-RULE.
std::span<const RuleType> ruleTypeOptions();
// The types a line carries "src" and "no-resolve" for.
bool isFlagRuleType(RuleType type);

struct ParsedRule {
  RuleType ruleAction = RuleType::DOMAIN;
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;
  bool operator==(const ParsedRule&) const = default;
};

// Splits on "," (nothing is trimmed: a field is an option only when it is
// exactly "src" or "no-resolve"). An unknown keyword reads as DOMAIN. The
// last field is the target (SUB-RULE: the sub-rule); the fields between,
// rejoined with ",", the payload (RULE-SET: the provider), none when there
// are none. A line of one field has no target: a keyword alone gives
// nothing more, any other text becomes the payload; an empty field is none.
ParsedRule parseRuleText(std::string_view line);

struct RuleTargetOption {
  std::string value;
  std::string label;
  bool enabled = true;
  bool operator==(const RuleTargetOption&) const = default;
};

struct RuleFormState {
  RuleType ruleType = RuleType::DOMAIN;
  std::string content;
  std::string target;
  bool noResolve = false;
  bool src = false;
  std::vector<RuleTargetOption> targetOptions;
  bool operator==(const RuleFormState&) const = default;
};

// The form for a new rule (no line) or for editing the given rule line.
RuleFormState initRuleForm(const std::optional<std::string_view>& ruleValue);

}  // namespace tarvix::widgets
