#include "widgets/rule_form.hpp"

namespace tarvix::widgets {
namespace {

using enum RuleType;

constexpr std::array<RuleType, kRuleTypeCount> kRuleTypes = {
    DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR, IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP,
    SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT, IN_TYPE, IN_USER, IN_NAME,
    PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP, RULE_SET, AND, OR,
    NOT, SUB_RULE, MATCH,
};

constexpr std::array<std::string_view, kRuleTypeCount> kRuleKeywords = {
    "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "GEOSITE", "IP-CIDR", "IP-CIDR6", "IP-SUFFIX",
    "IP-ASN", "GEOIP", "SRC-GEOIP", "SRC-IP-ASN", "SRC-IP-CIDR", "SRC-IP-SUFFIX", "DST-PORT", "SRC-PORT",
    "IN-PORT", "IN-TYPE", "IN-USER", "IN-NAME", "PROCESS-PATH", "PROCESS-PATH-REGEX", "PROCESS-NAME",
    "PROCESS-NAME-REGEX", "UID", "NETWORK", "DSCP", "RULE-SET", "AND", "OR", "NOT", "SUB-RULE", "MATCH",
};

constexpr auto kOfferedRuleTypes = [] {
  std::array<RuleType, kRuleTypeCount - 3> out{};
  std::size_t n = 0;
  for (auto t : kRuleTypes)
    if (t != MATCH && t != RULE_SET && t != SUB_RULE) out[n++] = t;
  return out;
}();

constexpr std::string_view kSrcOption = "src";
constexpr std::string_view kNoResolveOption = "no-resolve";

std::string joinFields(std::span<const std::string_view> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::span<const RuleType> allRuleTypes() { return kRuleTypes; }

std::string_view ruleKeyword(RuleType type) { return kRuleKeywords[static_cast<std::size_t>(type)]; }

std::optional<RuleType> ruleTypeOfKeyword(std::string_view keyword) {
  for (std::size_t i = 0; i < kRuleKeywords.size(); ++i)
    if (kRuleKeywords[i] == keyword) return kRuleTypes[i];
  return std::nullopt;
}

std::span<const RuleType> ruleTypeOptions() { return kOfferedRuleTypes; }

bool isFlagRuleType(RuleType type) {
  switch (type) {
    case GEOIP: case IP_ASN: case SRC_IP_ASN: case IP_CIDR: case IP_CIDR6: case IP_SUFFIX: case RULE_SET:
      return true;
    default:
      return false;
  }
}

ParsedRule parseRuleText(std::string_view line) {
  ParsedRule rule;
  std::vector<std::string_view> fields;
  for (std::size_t from = 0;;) {
    const auto comma = line.find(',', from);
    const auto part = line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (part == kSrcOption)
      rule.src = true;
    else if (part == kNoResolveOption)
      rule.noResolve = true;
    else
      fields.push_back(part);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (fields.empty()) return rule;
  const auto keyword = ruleTypeOfKeyword(fields.front());
  rule.ruleAction = keyword.value_or(DOMAIN);
  if (fields.size() == 1) {
    // No target to split off: an unknown word is the payload.
    if (!keyword && !fields.front().empty()) rule.content = std::string(fields.front());
    return rule;
  }
  auto last = std::string(fields.back());
  if (rule.ruleAction == SUB_RULE)
    rule.subRule = std::move(last);
  else
    rule.ruleTarget = std::move(last);
  if (fields.size() > 2) {
    auto middle = joinFields(std::span(fields).subspan(1, fields.size() - 2));
    if (rule.ruleAction == RULE_SET)
      rule.ruleProvider = std::move(middle);
    else
      rule.content = std::move(middle);
  }
  return rule;
}

RuleFormState initRuleForm(const std::optional<std::string_view>& ruleValue) {
  RuleFormState form;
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
