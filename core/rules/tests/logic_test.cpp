/*
 * Tests the AND, OR, NOT and SUB-RULE rules by parsing whole configuration lines and matching them
 * against small flows. The cases pin the number of conditions, the rendered payload, the exact
 * parse errors and the way a nested rule set continues or ends a search. Flow builds the traffic
 * and Lines builds the rule lists of the sub-rule sets. The last test reads one shared rule from
 * several threads.
 */
#include "rules/logic/logic.hpp"
#include "rules/tests/rule_test_util.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace krav::rules {
namespace {

using testing::IP;
using testing::ParseLine;

Metadata Flow(std::string host, uint16_t port, NetWork net = NetWork::TCP) {
  Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  m.NetWork = net;
  return m;
}

TEST(LogicRule, ConditionsPayloadAndMatch) {
  struct Case {
    std::string line;
    size_t conditions;
    std::string payload;  // "" = not checked
    Metadata flow;
    bool want;
  };
  // One bracket pair directly after AND or OR counts as the wrapper of the list, so
  // "AND,(DOMAIN,ab.cd)" is expected to hold no conditions. An empty AND then matches every flow
  // and an empty OR matches none. Two groups side by side without a wrapper still give two
  // conditions. Brackets inside a regular expression must stay part of its text.
  const std::vector<Case> cases = {
      {"AND,((DOMAIN,ab.cd),(NETWORK,tcp)),X", 2, "((Domain,ab.cd) && (Network,tcp))", Flow("ab.cd", 1), true},
      {"AND,((DOMAIN,ab.cd),(NETWORK,tcp)),X", 2, "", Flow("ab.cd", 1, NetWork::UDP), false},
      {"OR,((DOMAIN-SUFFIX,ab.cd),(DST-PORT,443)),X", 2, "((DomainSuffix,ab.cd) || (DstPort,443))",
       Flow("other.host", 443), true},
      {"OR,((DOMAIN-SUFFIX,ab.cd),(DST-PORT,443)),X", 2, "", Flow("other.host", 80), false},
      {"NOT,((NETWORK,udp)),X", 1, "(!(Network,udp))", Flow("a", 1), true},
      {"NOT,((NETWORK,udp)),X", 1, "", Flow("a", 1, NetWork::UDP), false},
      {"AND,(DOMAIN,ab.cd),X", 0, "()", Flow("zz", 1), true},
      {"OR,(DOMAIN,ab.cd),X", 0, "()", Flow("ab.cd", 1), false},
      {"AND,(DOMAIN,ab.cd),(NETWORK,tcp),X", 2, "", Flow("ab.cd", 1), true},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.cd$),(NETWORK,tcp)),X", 2, "((DomainRegex,^(a|b)\\.cd$) && (Network,tcp))",
       Flow("b.cd", 1), true},
      {"AND,((OR,((DOMAIN,a.cd),(DOMAIN,b.cd))),(NETWORK,tcp)),X", 2,
       "((OR,((Domain,a.cd) || (Domain,b.cd))) && (Network,tcp))", Flow("b.cd", 1), true},
      {"AND,((NOT,((DST-PORT,80))),(DOMAIN-KEYWORD,cd)),X", 2, "", Flow("b.cd", 80), false},
  };
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule.ok()) << c.line << ": " << rule.error();
    auto logic = std::dynamic_pointer_cast<logic::Logic>(*rule);
    ASSERT_TRUE(logic);
    EXPECT_EQ(logic->Rules().size(), c.conditions) << c.line;
    // Conditions carry no target of their own; only the outer rule names one.
    for (const auto& cond : logic->Rules()) EXPECT_EQ(cond->Adapter(), "") << c.line;
    if (!c.payload.empty()) {
      EXPECT_EQ(logic->Payload(), c.payload) << c.line;
    }
    // Match takes its metadata by mutable reference, so it works on a copy and the table stays
    // constant.
    Metadata m = c.flow;
    auto [ok, target] = logic->Match(m, {});
    EXPECT_EQ(ok, c.want) << c.line;
    if (ok) {
      EXPECT_EQ(target, "X");
    }
  }
}

TEST(LogicRule, ParseErrors) {
  // Brackets are balanced across the whole payload, including those of a regular expression:
  // "^(a|b" leaves one open and is reported as a missing ")", while "^a|b)" closes one too many
  // and is reported as a missing "(".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NOT,(NETWORK,udp),X", "not rule must contain one rule"},
      {"NOT,((NETWORK,udp),(DOMAIN,a)),X", "not rule must contain one rule"},
      {"AND,((DOMAIN-REGEX,^(a|b\\.cd$),(NETWORK,tcp)),X", "format error is missing )"},
      {"AND,((DOMAIN-REGEX,^a|b)\\.cd$),(NETWORK,tcp)),X", "missing '('"},
      {"AND,(()),X", "[] format is error"},
      {"AND,((MATCH)),X", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(NETWORK,tcp))),X", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,DOMAIN,X", "payload format error"},
      {"AND,((DOMAIN,)),X", "missing subsequent parameters: DOMAIN"},
      {"OR,((NETWORK,icmp)),X", "unsupported network type, only TCP/UDP"},
      {"SUB-RULE,NETWORK,tcp,S", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& [line, message] : cases) {
    auto rule = ParseLine(line);
    ASSERT_FALSE(rule.ok()) << line;
    EXPECT_EQ(rule.error().Message(), message) << line;
  }
}

TEST(LogicRule, DeepNestingIsRefused) {
  std::string payload = "(DOMAIN,a.cd)";
  // Each round adds one AND level with balanced brackets, so the refusal is about depth and not
  // about syntax.
  for (int i = 0; i < 200; ++i) payload = "((AND," + payload + "))";
  auto rule = ParseLine("AND," + payload + ",X");
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().Message(), "logic rule nested too deeply");
}

TEST(LogicRule, ProviderNamesOfNestedRuleSets) {
  auto map = std::make_shared<common::RuleProviderMap>();
  // The provider map is empty, so parsing must not need the named sets to exist. The names come
  // back in the order written, including the one inside the nested OR.
  auto rule = ParseLine("AND,((RULE-SET,a),(OR,((RULE-SET,b),(NETWORK,tcp)))),X", nullptr, map);
  ASSERT_TRUE(rule.ok()) << rule.error();
  EXPECT_EQ((*rule)->ProviderNames(), (std::vector<std::string>{"a", "b"}));
}

std::vector<RulePtr> Lines(std::initializer_list<std::string_view> lines,
                           const common::SubRulesPtr& subRules) {
  std::vector<RulePtr> out;
  for (auto l : lines) {
    auto r = ParseLine(l, subRules);
    EXPECT_TRUE(r.ok()) << l << ": " << r.error();
    // A line that fails to parse is reported and left out, which is why the caller checks the size
    // before it indexes the result.
    if (r) out.push_back(*r);
  }
  return out;
}

TEST(SubRule, SetsPassRuleAndNesting) {
  // The rules get a pointer to this map while it is still being filled. T names "Empty" before
  // that set is added and one top rule names "Missing", so an unknown set must not be a parse
  // error.
  auto sets = std::make_shared<common::SubRules>();
  (*sets)["S"] = Lines({"DOMAIN,skip.cd,PASS-RULE", "DOMAIN-SUFFIX,cd,Proxy", "MATCH,Last"}, sets);
  (*sets)["T"] = Lines({"SUB-RULE,(DST-PORT,443),Empty", "MATCH,Never"}, sets);
  (*sets)["Empty"] = {};
  (*sets)["U"] = Lines({"SUB-RULE,(NETWORK,tcp),S", "MATCH,Never"}, sets);
  auto top = Lines({"SUB-RULE,(NETWORK,tcp),S", "SUB-RULE,(NETWORK,udp),T", "SUB-RULE,(DST-PORT,53),U",
                    "SUB-RULE,(DST-PORT,1),Missing"},
                   sets);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0]->Payload(), "(NETWORK,tcp)");
  EXPECT_EQ(top[0]->RuleType(), RuleType::SubRules);
  EXPECT_EQ(top[0]->Adapter(), "S");

  Metadata m = Flow("skip.cd", 80);
  EXPECT_EQ(top[0]->Match(m, {}), (RuleMatch{true, "Proxy"}));  // PASS-RULE skipped
  m = Flow("x.org", 80);
  EXPECT_EQ(top[0]->Match(m, {}), (RuleMatch{true, "Last"}));
  // The tunnel's pass check skips like PASS-RULE.
  RuleMatchHelper h;
  h.CheckPassRule = [](std::string_view proxy) { return proxy == "Last"; };
  // x.org reaches only "MATCH,Last" in S; the callback passes over "Last", and nothing is left to
  // match.
  EXPECT_FALSE(top[0]->Match(m, h).first);
  // A nested set that finds nothing ends the search with no match.
  m = Flow("x.org", 443, NetWork::UDP);
  // UDP selects T and port 443 selects the empty set. "MATCH,Never" stands next in T but must not
  // be reached.
  EXPECT_FALSE(top[1]->Match(m, {}).first);
  // A nested SUB-RULE whose condition fails lets the set go on.
  m = Flow("a.cd", 53, NetWork::UDP);
  // The flow is UDP, so the TCP condition in U fails and the search moves on to "MATCH,Never". The
  // same host over TCP enters S below and ends at "Proxy".
  EXPECT_EQ(top[2]->Match(m, {}), (RuleMatch{true, "Never"}));
  m = Flow("a.cd", 53);
  EXPECT_EQ(top[2]->Match(m, {}), (RuleMatch{true, "Proxy"}));
  m = Flow("a.cd", 1);
  EXPECT_FALSE(top[3]->Match(m, {}).first);
}

TEST(LogicRuleStress, PayloadRenderedOnceAcrossThreads) {
  auto rule = ParseLine("AND,((DOMAIN,ab.cd),(OR,((DST-PORT,1),(NETWORK,udp)))),X");
  ASSERT_TRUE(rule.ok());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and needs no lock.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        seen[i] = (*rule)->Payload();
        Metadata m = Flow("ab.cd", 1);
        (void)(*rule)->Match(m, {});
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "((Domain,ab.cd) && (OR,((DstPort,1) || (Network,udp))))");
}

}  // namespace
}  // namespace krav::rules
