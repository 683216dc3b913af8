// The rule dialog's form: the rule types it offers, how it reads a rule
// line (keyword, payload, target, options, joined by ",") into its fields,
// and its start state. The types and the parsed rule are the app's own
// (foundation/profile.hpp), so the dialog reads a line as the profile
// build does. No Qt, so the fuzz build compiles this file alone.
#pragma once

#include "foundation/profile.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::widgets {

using RuleType = foundation::RuleAction;
using ParsedRule = foundation::ParsedRule;

// The keyword in rule lines: the name with hyphens ("IP-CIDR6", "SUB-RULE").
std::string_view ruleKeyword(RuleType type);
std::optional<RuleType> ruleTypeOfKeyword(std::string_view keyword);
// What the dialog offers for a new rule: every type but MATCH, RULE-SET
// and SUB-RULE, in declaration order.
std::span<const RuleType> ruleTypeOptions();

// The app's reading of a rule line (an unknown keyword reads as DOMAIN,
// "src" and "no-resolve" count as options after the target, nothing is
// trimmed), and, for the lines it refuses, what the form still opens on:
// no target, a lone word that is no keyword as the payload, the options
// that stand alone as options.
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
