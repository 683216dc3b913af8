// Any bytes as a rule line in the rule dialog: the split never fails, no
// option word reaches a field on its own, a known keyword gives its type,
// and the fields put back together give the line without its options.
#include "fuzz_check.hpp"
#include "widgets/rule_form.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using tarvix::widgets::ParsedRule;
using tarvix::widgets::RuleType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const ParsedRule rule = tarvix::widgets::parseRuleText(line);

  std::vector<std::string_view> fields;
  bool src = false, noResolve = false;
  for (std::size_t from = 0;;) {
    const auto comma = line.find(',', from);
    const auto part = line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (part == "src") src = true;
    else if (part == "no-resolve") noResolve = true;
    else fields.push_back(part);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  FUZZ_CHECK(rule.src == src && rule.noResolve == noResolve);
  const auto keyword = fields.empty() ? std::nullopt : tarvix::widgets::ruleTypeOfKeyword(fields.front());
  FUZZ_CHECK(rule.ruleAction == keyword.value_or(RuleType::DOMAIN));
  // At most one of each pair is set, by the type.
  FUZZ_CHECK(!(rule.content && rule.ruleProvider));
  FUZZ_CHECK(!(rule.ruleTarget && rule.subRule));
  const auto& payload = rule.ruleAction == RuleType::RULE_SET ? rule.ruleProvider : rule.content;
  const auto& last = rule.ruleAction == RuleType::SUB_RULE ? rule.subRule : rule.ruleTarget;
  if (payload) FUZZ_CHECK(*payload != "src" && *payload != "no-resolve");
  if (last) FUZZ_CHECK(*last != "src" && *last != "no-resolve");

  if (fields.size() >= 2) {
    FUZZ_CHECK(last.has_value());
    std::string rebuilt(fields.front());
    if (payload) rebuilt += "," + *payload;
    rebuilt += "," + *last;
    std::string stripped;
    for (std::size_t i = 0; i < fields.size(); ++i) stripped += (i ? "," : "") + std::string(fields[i]);
    FUZZ_CHECK(rebuilt == stripped);
    FUZZ_CHECK(payload.has_value() == (fields.size() > 2));
  } else {
    FUZZ_CHECK(!last && !rule.ruleTarget);
  }
  // The form opens on any line.
  const auto form = tarvix::widgets::initRuleForm(line);
  FUZZ_CHECK(form.ruleType == rule.ruleAction && form.targetOptions.size() == 3);
  return 0;
}
