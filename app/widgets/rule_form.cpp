/*
 * Fills the rule dialog's fields from a rule line, or with start values when there is none. A line
 * goes first to the foundation parser and, if refused there, to a lenient reader, so editing opens
 * even on a broken line. The offered types are worked out at compile time from the enum.
 */
#include "widgets/rule_form.hpp"

#include "foundation/enum.hpp"

#include <array>

namespace tarvix::widgets {
namespace {

constexpr auto kOfferedRuleTypes = [] {
  constexpr auto all = foundation::enumValues<RuleType>();
  // The 3 must match the number of types skipped below: skipping fewer would write past the array
  // and fail to compile, skipping more would leave value-initialised entries at the end.
  std::array<RuleType, all.size() - 3> out{};
  std::size_t n = 0;
  for (auto t : all)
    if (t != RuleType::MATCH && t != RuleType::RULE_SET && t != RuleType::SUB_RULE) out[n++] = t;
  return out;
}();

// A line the app's reader refuses has no comma or nothing but options.
ParsedRule readRefusedLine(std::string_view line) {
  ParsedRule rule;
  std::string_view word;
  for (std::size_t from = 0;;) {
    const auto comma = line.find(',', from);
    const auto part = line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (part == "src")
      rule.src = true;
    else if (part == "no-resolve")
      rule.noResolve = true;
    else
      word = part;
    // For "src,no-resolve" the loop sees two parts, sets both flags and leaves word empty, so
    // neither branch below runs.
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (const auto type = ruleTypeOfKeyword(word))
    rule.ruleAction = *type;
  else if (!word.empty())
    rule.content = std::string(word);
  return rule;
}

}  // namespace

std::string_view ruleKeyword(RuleType type) { return foundation::ruleTypeText(type); }

std::optional<RuleType> ruleTypeOfKeyword(std::string_view keyword) {
  return foundation::enumFromWire<RuleType>(keyword);
}

std::span<const RuleType> ruleTypeOptions() { return kOfferedRuleTypes; }

ParsedRule parseRuleText(std::string_view line) {
  auto parsed = foundation::parseRuleText(line);
  return parsed.ok() ? std::move(*parsed) : readRefusedLine(line);
}

RuleFormState initRuleForm(const std::optional<std::string_view>& ruleValue) {
  RuleFormState form;
  // Built before the early return so that an edited rule gets the same choices; its own target
  // need not be among them.
  for (std::string_view word : {"DIRECT", "REJECT", "MATCH"})
    form.targetOptions.push_back({std::string(word), std::string(word), true});
  if (!ruleValue) {
    form.ruleType = ruleTypeOptions().front();
    if (!form.targetOptions.empty()) form.target = form.targetOptions.front().value;
    return form;
  }
  const auto parsed = parseRuleText(*ruleValue);
  form.ruleType = parsed.ruleAction;
  form.content = parsed.content.value_or(std::string());
  form.target = parsed.ruleTarget.value_or(std::string());
  form.noResolve = parsed.noResolve;
  form.src = parsed.src;
  return form;
}

}  // namespace tarvix::widgets
