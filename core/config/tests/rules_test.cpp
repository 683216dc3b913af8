/*
 * Runs the rule parsers from YAML text to working rules. Read gives a RawConfig,
 * parseRuleProviders, parseSubRules and parseRules turn its sections into providers, named lists
 * and the main list, and the checks compare either the exact error text or what the rules match.
 * MainError and SubRulesError fold a parse into one string, so that many cases fit in a table.
 * Sub-rules are parsed before the main list, because parseRules takes the finished sub-rule table.
 */
#include "config/rules.hpp"
#include "config/tests/read_raw_config.hpp"

#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/proxy.hpp"
#include "rules/logic/logic.hpp"
#include "rules/parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace krav::config {
namespace {

namespace outbound = adapter::outbound;

// A new table on each call. Targets are found by exact name, so a name left out of it, such as
// group-x or direct, serves the tests as an unknown proxy.
ProxyTable Proxies() {
  return {
      {"DIRECT", adapter::NewProxy(outbound::NewDirect())},
      {"REJECT", adapter::NewProxy(outbound::NewReject())},
      {"proxy-a", adapter::NewProxy(outbound::NewCompatible())},
  };
}

// Inline providers carry their payload in the YAML itself, one provider per behavior. If parsing
// fails, an empty map stands in, and lines that name ads or lan then fail as not found.
RuleProviders InlineProviders() {
  auto p = parseRuleProviders(Read("rule-providers:\n"
                                   "  ads: {type: inline, behavior: domain, payload: [ads.example]}\n"
                                   "  lan: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}\n"));
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : RuleProviders{};
}

// Folds a parse into one string: the error text, or the marker "no error" on success, so a case
// that wrongly passes shows up as a text mismatch. The last argument to parseRules becomes the
// prefix of the message, as in rules[1].
std::string MainError(const std::vector<std::string>& lines, const SubRulesPtr& subRules = nullptr) {
  auto r = parseRules(lines, Proxies(), InlineProviders(), subRules, "rules");
  return r ? "no error" : r.error().Message();
}

std::string SubRulesError(std::string_view yaml) {
  auto r = parseSubRules(Read(yaml), Proxies(), InlineProviders());
  return r ? "no error" : r.error().Message();
}

TEST(ConfigRules, MainListErrors) {
  auto subRules = std::make_shared<rules::common::SubRules>();
  (*subRules)["known"];
  // The inner text comes from ParseRule itself; the case below then pins the prefix that the list
  // parser puts before it, whatever the wording.
  const std::string badCidr =
      rules::ParseRule("IP-CIDR", "10.0.0.300/8", "DIRECT", {}, nullptr).error().Message();
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"DOMAIN,a.example", "rules[1] [DOMAIN,a.example] error: format invalid"},
      {"MATCH", "rules[1] [MATCH] error: format invalid"},
      {"DOMAIN,a.example,group-x", "rules[1] [DOMAIN,a.example,group-x] error: proxy [group-x] not found"},
      {"SUB-RULE,(DOMAIN,a.example),nosuch",
       "rules[1] [SUB-RULE,(DOMAIN,a.example),nosuch] error: sub-rule [nosuch] not found"},
      {"RULE-SET,missing,DIRECT", "rules[1] [RULE-SET,missing,DIRECT] error: rule set [missing] not found"},
      {"AND,((DOMAIN,a.example),(RULE-SET,gone)),DIRECT",
       "rules[1] [AND,((DOMAIN,a.example),(RULE-SET,gone)),DIRECT] error: rule set [gone] not found"},
      {"FOO,x,DIRECT", "rules[1] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
      {"IP-CIDR,10.0.0.300/8,DIRECT", "rules[1] [IP-CIDR,10.0.0.300/8,DIRECT] error: " + badCidr},
      // The target is looked up as written.
      {"DOMAIN,a.example,direct", "rules[1] [DOMAIN,a.example,direct] error: proxy [direct] not found"},
  };
  for (const auto& c : cases) {
    // A good line goes first, so the index in the message has to be 1: counting starts at zero and
    // the failing line is the one named.
    EXPECT_EQ(MainError({"DOMAIN,ok.example,DIRECT", c.line}, subRules), c.want) << c.line;
  }
  ASSERT_FALSE(badCidr.empty());
}

TEST(ConfigRules, SubRuleListErrorsNameTheirList) {
  const std::string want = "sub-rules[S][0] [DOMAIN,a.example,group-x] error: proxy [group-x] not found";
  EXPECT_EQ(SubRulesError("sub-rules:\n  S: [\"DOMAIN,a.example,group-x\"]\n"), want);
  EXPECT_EQ(SubRulesError("sub-rules:\n  S: [\"MATCH,DIRECT\", \"RULE-SET,nope,DIRECT\"]\n"),
            "sub-rules[S][1] [RULE-SET,nope,DIRECT] error: rule set [nope] not found");
  // An empty list name is refused even though its one line is valid, and the message carries no
  // list prefix.
  EXPECT_EQ(SubRulesError("sub-rules:\n  \"\": [\"MATCH,DIRECT\"]\n"), "sub-rule name is empty");
}

TEST(ConfigRules, ValidListsAndWrapping) {
  const auto raw = Read(
      "sub-rules:\n"
      "  early: [\"SUB-RULE,(DOMAIN-SUFFIX,x.example),late\", \"MATCH,REJECT\"]\n"
      "  late: [\"DOMAIN,y.x.example,proxy-a\", \"MATCH,DIRECT\"]\n"
      "rules:\n"
      "  - DOMAIN,hit.example,proxy-a\n"
      "  - DOMAIN-SUFFIX,example.org,DIRECT\n"
      "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
      "  - RULE-SET,ads,REJECT\n"
      "  - AND,((DOMAIN,a.example),(NETWORK,tcp)),proxy-a\n"
      "  - SUB-RULE,(NETWORK,udp),late\n"
      "  - MATCH,DIRECT\n");
  const auto proxies = Proxies();
  const auto providers = InlineProviders();
  auto subRules = parseSubRules(raw, proxies, providers);
  ASSERT_TRUE(subRules) << subRules.error().Message();
  ASSERT_EQ((*subRules)->size(), 2u);
  for (const auto& [name, list] : **subRules) {
    ASSERT_EQ(list.size(), 2u) << name;
    for (const auto& r : list) EXPECT_EQ(std::dynamic_pointer_cast<::krav::RuleWrapper>(r), nullptr) << name;
  }
  EXPECT_EQ((*subRules)->at("early")[0]->RuleType(), ::krav::RuleType::SubRules);
  // For a SUB-RULE line the adapter is the name of the list to go to, not a proxy.
  EXPECT_EQ((*subRules)->at("early")[0]->Adapter(), "late");

  auto rules = parseRules(raw.Rule, proxies, providers, *subRules, kMainRuleList);
  ASSERT_TRUE(rules) << rules.error().Message();
  // One rule per line, in order: the fixed indexes 0, 1, 3 and 5 used below depend on it.
  ASSERT_EQ(rules->size(), raw.Rule.size());
  std::vector<::krav::RuleType> types;
  for (const auto& r : *rules) {
    ASSERT_NE(std::dynamic_pointer_cast<::krav::RuleWrapper>(r), nullptr);
    types.push_back(r->RuleType());
  }
  using ::krav::RuleType;
  EXPECT_EQ(types, (std::vector<RuleType>{RuleType::Domain, RuleType::DomainSuffix, RuleType::IPCIDR,
                                          RuleType::RuleSet, RuleType::AND, RuleType::SubRules, RuleType::Match}));
  EXPECT_EQ((*rules)[3]->ProviderNames(), std::vector<std::string>{"ads"});

  // Main rules count; the same rule in a sub-rule list is a bare rule.
  Metadata m;
  m.Host = "hit.example";
  RuleMatchHelper helper;
  auto wrapped = std::dynamic_pointer_cast<::krav::RuleWrapper>((*rules)[0]);
  auto other = std::dynamic_pointer_cast<::krav::RuleWrapper>((*rules)[1]);
  EXPECT_TRUE(wrapped->Match(m, helper).first);
  // hit.example does not end in example.org, so the second rule misses. Each wrapper keeps its own
  // counters, which gives one hit on the first and one miss on the second.
  EXPECT_FALSE(other->Match(m, helper).first);
  EXPECT_EQ(wrapped->HitCount(), 1u);
  EXPECT_EQ(other->MissCount(), 1u);

  // The SUB-RULE rule of the main list reaches the list through the table.
  Metadata udp;
  udp.NetWork = NetWork::UDP;
  udp.Host = "y.x.example";
  // Rule 5 takes UDP traffic to late, whose first line matches y.x.example. The result therefore
  // carries proxy-a, the target found inside the list, rather than the name late.
  EXPECT_EQ((*rules)[5]->Match(udp, helper), (RuleMatch{true, "proxy-a"}));

  const auto table = ToSubRuleTable(**subRules);
  EXPECT_EQ(table.at("late").size(), 2u);
  EXPECT_EQ(ToRuleProviderTable(providers).size(), 2u);
}

// A circle is printed from the list where the walk began, so A->B->C->B keeps A although the
// circle itself is just B and C.
TEST(ConfigRules, SubRuleTargets) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      // A list written later is known to every rule.
      {"sub-rules:\n  a: [\"SUB-RULE,(NETWORK,tcp),z\"]\n  z: [\"MATCH,DIRECT\"]\n", "no error"},
      {"sub-rules:\n  a: [\"SUB-RULE,(NETWORK,tcp),missing\"]\n",
       "sub-rules[a][0] [SUB-RULE,(NETWORK,tcp),missing] error: sub-rule [missing] not found"},
      // A proxy name passes the line check but is no list to follow.
      {"sub-rules:\n  a: [\"MATCH,DIRECT\", \"SUB-RULE,(NETWORK,tcp),DIRECT\"]\n",
       "sub-rule[1:a] error: [DIRECT] not found"},
      {"sub-rules:\n  A: [\"SUB-RULE,(NETWORK,tcp),B\"]\n  B: [\"SUB-RULE,(NETWORK,udp),A\"]\n",
       "sub-rule error: circular references [A->B->A]"},
      {"sub-rules:\n  A: [\"SUB-RULE,(NETWORK,tcp),A\"]\n", "sub-rule error: circular references [A->A]"},
      {"sub-rules:\n  A: [\"SUB-RULE,(NETWORK,tcp),B\"]\n  B: [\"MATCH,DIRECT\", \"SUB-RULE,(NETWORK,tcp),C\"]\n"
       "  C: [\"SUB-RULE,(NETWORK,udp),B\"]\n",
       "sub-rule error: circular references [A->B->C->B]"},
      // Two paths to one list are no circle.
      {"sub-rules:\n  A: [\"SUB-RULE,(NETWORK,tcp),C\", \"SUB-RULE,(NETWORK,udp),B\"]\n"
       "  B: [\"SUB-RULE,(NETWORK,tcp),C\"]\n  C: [\"MATCH,DIRECT\"]\n",
       "no error"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubRulesError(c.yaml), c.want) << c.yaml;
}

// Every name is walked once however many paths lead to it, and long chains
// do not recurse.
TEST(ConfigRules, SubRuleWalksEnd) {
  RawConfig raw = DefaultRawConfig();
  // Each list names both lists of the next level, so 120 lists give 2^59 paths from n0-0 to the
  // last level; a walk per path would not end in practice.
  constexpr int kLevels = 60;
  for (int i = 0; i < kLevels; ++i) {
    for (int side = 0; side < 2; ++side) {
      std::vector<std::string> lines;
      if (i + 1 < kLevels) {
        lines.push_back(fmt::format("SUB-RULE,(NETWORK,tcp),n{}-0", i + 1));
        lines.push_back(fmt::format("SUB-RULE,(NETWORK,udp),n{}-1", i + 1));
      }
      lines.push_back("MATCH,DIRECT");
      raw.SubRules[fmt::format("n{}-{}", i, side)] = std::move(lines);
    }
  }
  auto ok = parseSubRules(raw, Proxies(), {});
  ASSERT_TRUE(ok) << ok.error().Message();

  RawConfig chain = DefaultRawConfig();
  // The modulo closes the chain: list 19999 points back to c00000. Padding to five digits makes
  // the order by name equal to the order by number.
  constexpr int kChain = 20000;
  for (int i = 0; i < kChain; ++i)
    chain.SubRules[fmt::format("c{:05d}", i)] = {fmt::format("SUB-RULE,(NETWORK,tcp),c{:05d}", (i + 1) % kChain)};
  auto looped = parseSubRules(chain, Proxies(), {});
  ASSERT_FALSE(looped);
  const std::string& msg = looped.error().Message();
  // Just the two ends are compared, as the text between them runs through thousands of names;
  // rfind from position 0 is a prefix test.
  EXPECT_EQ(msg.rfind("sub-rule error: circular references [c00000->c00001->", 0), 0u);
  EXPECT_TRUE(msg.ends_with("->c19999->c00000]"));
}

TEST(ConfigRules, RuleProviders) {
  const auto providers = InlineProviders();
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers.at("ads")->Name(), "ads");
  EXPECT_EQ(providers.at("ads")->Behavior(), rules::provider::RuleBehavior::Domain);
  EXPECT_EQ(providers.at("lan")->Behavior(), rules::provider::RuleBehavior::IPCIDR);
  EXPECT_EQ(providers.at("ads")->Count(), 1);

  // A provider's own error comes back unchanged.
  const std::string settings = "{type: bogus, behavior: domain}";
  auto doc = Read("rule-providers:\n  x: " + settings + "\n");
  // The same settings go straight to ParseRuleProvider, to get the text that parseRuleProviders
  // has to pass on without a prefix.
  auto want = rules::provider::ParseRuleProvider("x", doc.RuleProvider.at("x"), rules::RuleFactory(nullptr), nullptr);
  ASSERT_FALSE(want);
  auto got = parseRuleProviders(doc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want.error().Message());
  EXPECT_EQ(got.error().Message(), "unsupported vehicle type: bogus");

  auto none = parseRuleProviders(DefaultRawConfig());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace krav::config
