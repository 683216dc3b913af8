// Any bytes as a rule line in the rule dialog: the form's reading never
// fails, agrees with the app's rule reader on every line that reader
// takes, opens the rest without a target, and the form starts on the
// type it read.
#include "fuzz_check.hpp"
#include "widgets/rule_form.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rule_text_fuzz {

using tarvix::widgets::ParsedRule;
using tarvix::widgets::RuleType;

int TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const ParsedRule rule = tarvix::widgets::parseRuleText(line);
  const auto app = tarvix::foundation::parseRuleText(line);
  if (app.ok()) {
    FUZZ_CHECK(rule == *app);
  } else {
    FUZZ_CHECK(!rule.ruleTarget && !rule.subRule && !rule.ruleProvider);
    // The options were words of the line.
    if (rule.src) FUZZ_CHECK(line.find("src") != std::string_view::npos);
    if (rule.noResolve) FUZZ_CHECK(line.find("no-resolve") != std::string_view::npos);
    // A payload is a lone word that names no type.
    if (rule.content) {
      FUZZ_CHECK(!rule.content->empty() && line.find(*rule.content) != std::string_view::npos);
      FUZZ_CHECK(rule.ruleAction == RuleType::DOMAIN && !tarvix::widgets::ruleTypeOfKeyword(*rule.content));
    }
  }
  const auto form = tarvix::widgets::initRuleForm(line);
  FUZZ_CHECK(form.ruleType == rule.ruleAction && form.targetOptions.size() == 3);
  FUZZ_CHECK(form.content == rule.content.value_or("") && form.target == rule.ruleTarget.value_or(""));
  return 0;
}

}  // namespace rule_text_fuzz
