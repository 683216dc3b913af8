// The rule form as case tables: rule lines split into the form's fields
// (each type's keyword, options, payloads with commas, unknown keywords,
// odd whitespace, lines too short to split), the offered types and the
// start state for adding and for editing.
#include "widgets/rule_form.hpp"

#include "foundation/enum.hpp"
#include "widgets/rule_form_qml.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarvix::widgets {
namespace {

using enum foundation::RuleAction;
using std::nullopt;
using Opt = std::optional<std::string>;

// A ParsedRule's fields in order.
struct Parts {
  RuleType ruleAction;
  Opt content, ruleTarget, ruleProvider, subRule;
  bool noResolve, src;
};

TEST(RuleText, LinesTable) {
  struct Case {
    const char* line;
    Parts want;
  };
  const Case cases[] = {
      // Good lines.
      {"DOMAIN-SUFFIX,example.com,DIRECT", {DOMAIN_SUFFIX, "example.com", "DIRECT", nullopt, nullopt, false, false}},
      {"IP-CIDR,10.0.0.0/8,Proxy,no-resolve", {IP_CIDR, "10.0.0.0/8", "Proxy", nullopt, nullopt, true, false}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve", {IP_CIDR, "10.0.0.0/8", "DIRECT", nullopt, nullopt, true, true}},
      {"GEOIP,CN,DIRECT,no-resolve", {GEOIP, "CN", "DIRECT", nullopt, nullopt, true, false}},
      // Options count after the target; an option word before it is a
      // field, so a payload "src" survives.
      {"IP-CIDR6,::1/128,REJECT,no-resolve,src", {IP_CIDR6, "::1/128", "REJECT", nullopt, nullopt, true, true}},
      {"PROCESS-NAME,src,DIRECT", {PROCESS_NAME, "src", "DIRECT", nullopt, nullopt, false, false}},
      {"GEOIP,no-resolve,Proxy,no-resolve", {GEOIP, "no-resolve", "Proxy", nullopt, nullopt, true, false}},
      // A payload with commas is rejoined.
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT",
       {AND, "((DOMAIN,a.com),(NETWORK,UDP))", "REJECT", nullopt, nullopt, false, false}},
      {"OR,((DOMAIN,a),(DST-PORT,53)),DIRECT,src",
       {OR, "((DOMAIN,a),(DST-PORT,53))", "DIRECT", nullopt, nullopt, false, true}},
      // The provider and the sub-rule.
      {"RULE-SET,ads,REJECT,no-resolve", {RULE_SET, nullopt, "REJECT", "ads", nullopt, true, false}},
      {"SUB-RULE,(NETWORK,tcp),rules", {SUB_RULE, "(NETWORK,tcp)", nullopt, nullopt, "rules", false, false}},
      {"MATCH,DIRECT", {MATCH, "", "DIRECT", nullopt, nullopt, false, false}},
      // Unknown keywords read as DOMAIN.
      {"FOO,example.com,DIRECT", {DOMAIN, "example.com", "DIRECT", nullopt, nullopt, false, false}},
      {"domain-suffix,a.com,DIRECT", {DOMAIN, "a.com", "DIRECT", nullopt, nullopt, false, false}},
      // Odd whitespace: nothing is trimmed, so a spaced keyword is unknown
      // and a spaced option stays a field.
      {" DOMAIN,a.com,DIRECT", {DOMAIN, "a.com", "DIRECT", nullopt, nullopt, false, false}},
      {"IP-CIDR, 10.0.0.0/8 ,DIRECT, no-resolve",
       {IP_CIDR, " 10.0.0.0/8 ,DIRECT", " no-resolve", nullopt, nullopt, false, false}},
      {"DOMAIN,a b,\tDIRECT\r", {DOMAIN, "a b", "\tDIRECT\r", nullopt, nullopt, false, false}},
      // Empty fields are fields.
      {"DOMAIN,,DIRECT", {DOMAIN, "", "DIRECT", nullopt, nullopt, false, false}},
      {"DOMAIN,a.com,", {DOMAIN, "a.com", "", nullopt, nullopt, false, false}},
      // Two fields: an empty payload.
      {"DOMAIN,DIRECT", {DOMAIN, "", "DIRECT", nullopt, nullopt, false, false}},
      // Lines the app's reader refuses still open the form, without a target.
      {"", {DOMAIN, nullopt, nullopt, nullopt, nullopt, false, false}},
      {"DOMAIN-SUFFIX", {DOMAIN_SUFFIX, nullopt, nullopt, nullopt, nullopt, false, false}},
      {"example.com", {DOMAIN, "example.com", nullopt, nullopt, nullopt, false, false}},
      {"src,no-resolve", {DOMAIN, nullopt, nullopt, nullopt, nullopt, true, true}},
      {"no-resolve", {DOMAIN, nullopt, nullopt, nullopt, nullopt, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parseRuleText(c.line);
    EXPECT_EQ(ruleKeyword(got.ruleAction), ruleKeyword(c.want.ruleAction));
    EXPECT_EQ(got.content, c.want.content);
    EXPECT_EQ(got.ruleTarget, c.want.ruleTarget);
    EXPECT_EQ(got.ruleProvider, c.want.ruleProvider);
    EXPECT_EQ(got.subRule, c.want.subRule);
    EXPECT_EQ(got.noResolve, c.want.noResolve);
    EXPECT_EQ(got.src, c.want.src);
  }
}

// Every type's keyword reads back as that type.
TEST(RuleText, EachTypeByKeyword) {
  const auto all = foundation::enumValues<RuleType>();
  ASSERT_EQ(all.size(), 33u);
  std::set<std::string> seen;
  for (auto type : all) {
    const auto keyword = std::string(ruleKeyword(type));
    SCOPED_TRACE(keyword);
    EXPECT_TRUE(seen.insert(keyword).second);
    EXPECT_EQ(keyword.find('_'), std::string::npos);
    const auto got = parseRuleText(keyword + ",payload,Target");
    EXPECT_EQ(got.ruleAction, type);
    EXPECT_EQ(type == RULE_SET ? got.ruleProvider : got.content, Opt("payload"));
    EXPECT_EQ(type == SUB_RULE ? got.subRule : got.ruleTarget, Opt("Target"));
  }
  EXPECT_EQ(ruleKeyword(IP_CIDR6), "IP-CIDR6");
  EXPECT_EQ(ruleKeyword(PROCESS_NAME_REGEX), "PROCESS-NAME-REGEX");
}

TEST(RuleText, OfferedTypes) {
  const auto options = ruleTypeOptions();
  ASSERT_EQ(options.size(), 30u);
  std::vector<RuleType> want;
  for (auto t : foundation::enumValues<RuleType>())
    if (t != MATCH && t != RULE_SET && t != SUB_RULE) want.push_back(t);
  EXPECT_TRUE(std::equal(options.begin(), options.end(), want.begin(), want.end()));
  EXPECT_EQ(options.front(), DOMAIN);
  EXPECT_EQ(options.back(), NOT);
}

TEST(RuleFormStart, Table) {
  const std::vector<RuleTargetOption> targets = {{"DIRECT", "DIRECT", true}, {"REJECT", "REJECT", true},
                                                 {"MATCH", "MATCH", true}};
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    RuleFormState want;
  };
  const Case cases[] = {
      {"adding", nullopt, {DOMAIN, "", "DIRECT", false, false, targets}},
      {"domain suffix", "DOMAIN-SUFFIX,example.com,DIRECT", {DOMAIN_SUFFIX, "example.com", "DIRECT", false, false, targets}},
      {"ip-cidr with no-resolve", "IP-CIDR,1.2.3.0/24,Proxy,no-resolve", {IP_CIDR, "1.2.3.0/24", "Proxy", true, false, targets}},
      {"rule set: empty payload", "RULE-SET,ads,REJECT", {RULE_SET, "", "REJECT", false, false, targets}},
      {"sub-rule: empty target", "SUB-RULE,(NETWORK,tcp),rules", {SUB_RULE, "(NETWORK,tcp)", "", false, false, targets}},
      {"unknown keyword", "NOPE,a.com,DIRECT", {DOMAIN, "a.com", "DIRECT", false, false, targets}},
      {"a lone word", "example.com", {DOMAIN, "example.com", "", false, false, targets}},
      {"an empty line", "", {DOMAIN, "", "", false, false, targets}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initRuleForm(c.value), c.want);
  }
}

// The form at creation: flags off, empty texts, no target choices.
TEST(RuleFormStart, EmptyAtCreation) {
  RuleFormQml form;
  EXPECT_EQ(form.initCount(), 0);
  EXPECT_TRUE(form.targetOptions().isEmpty());
  EXPECT_TRUE(form.content().isEmpty() && form.target().isEmpty());
  EXPECT_FALSE(form.src() || form.noResolve());
  form.componentComplete();
  EXPECT_EQ(form.initCount(), 1);
  EXPECT_EQ(form.targetOptions().size(), 3);
  EXPECT_EQ(form.target(), QStringLiteral("DIRECT"));
}

}  // namespace
}  // namespace tarvix::widgets
