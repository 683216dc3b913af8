/*
 * Checks how rule sets load from text, YAML and MRS content, and what they match afterwards. Each
 * test makes a strategy for one behavior, fills it through rulesParse or rulesParseInline, and
 * then looks at its count and at Match for metadata that carries a host or an address. A bad file
 * and a bad entry are told apart: the first makes the parse return an error, while the second is
 * skipped with a warning and the parse still succeeds. The table of load cases covers the formats,
 * and the single tests after it cover damaged input, logging, resolving and inline entries.
 */
#include "rules/provider/strategy.hpp"

#include "rules/parser.hpp"
#include "rules/tests/mrs_writer.hpp"
#include "rules/tests/rule_test_util.hpp"
#include "rules/tests/ruleset_test_util.hpp"

#include <gtest/gtest.h>

namespace krav::rules::provider {
namespace {

using testing::CidrMrs;
using testing::DomainMrs;
using testing::IP;
using testing::LogCapture;
using testing::MrsOptions;

// Lets a table row change one field of the default options inside an expression, for instance
// o.count = 42.
template <class F>
MrsOptions Opts(F f) {
  MrsOptions o;
  f(o);
  return o;
}

ruleStrategyPtr Make(RuleBehavior b) { return NewStrategy(b, RuleFactory(nullptr)); }

// Passes an empty helper, so the answer rests on the host alone and no address can be resolved.
bool HasDomain(ruleStrategy& s, std::string_view host) {
  Metadata m;
  m.Host = std::string(host);
  return s.Match(m, {});
}

bool HasIp(ruleStrategy& s, std::string_view ip) {
  Metadata m;
  m.DstIP = IP(ip);
  return s.Match(m, {});
}

// One row of the load table. When error is set it must equal the whole message, and count, hits
// and misses are not looked at.
struct LoadCase {
  std::string name;
  RuleBehavior behavior;
  RuleFormat format;
  std::string content;
  std::string error;  // "" for success
  // What the strategy reports, which need not be the number of entries: MrsCountFromContainer
  // stores one domain and expects the 42 written in the container.
  int64_t count;
  std::vector<std::string> hits;    // domains or addresses that match
  std::vector<std::string> misses;  // that do not
};

class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, GivesItsEntries) {
  const auto& c = GetParam();
  auto s = Make(c.behavior);
  // The TextDomains row lists stale.example as a miss and counts 2, so an entry that survived the
  // load would fail it twice.
  s->Insert("stale.example");  // a load starts from nothing
  Status st = rulesParse(c.content, *s, c.format);
  if (!c.error.empty()) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(s->Count(), c.count);
  // The strings in hits and misses are read by behavior: as addresses for IPCIDR, as hosts
  // otherwise.
  auto matches = [&](const std::string& v) {
    if (c.behavior == RuleBehavior::IPCIDR) return HasIp(*s, v);
    return HasDomain(*s, v);
  };
  for (const auto& h : c.hits) EXPECT_TRUE(matches(h)) << h;
  for (const auto& m : c.misses) EXPECT_FALSE(matches(m)) << m;
}

using B = RuleBehavior;
using F = RuleFormat;

// The rows also pin down the wildcards: "+.ef.gh" takes ef.gh and what lies below it, ".ef.gh"
// only what lies below, and "*.ij.kl" exactly one label, so x.ij.kl matches but a.b.ij.kl does
// not. TextCidr has three lines but counts 2, because an address without a prefix length is
// skipped. A YAML header with no entries is a valid empty set, while a missing header is an error.
// The last argument turns each row's name into a test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, Load,
    ::testing::Values(
        LoadCase{"TextDomains", B::Domain, F::TextRule, "# list\nab.cd\n// note\n+.ef.gh", "", 2,
                 {"ab.cd", "ef.gh", "x.ef.gh", "AB.CD"}, {"x.ab.cd", "cd", "stale.example"}},
        LoadCase{"TextCrlfAndBlanks", B::Domain, F::TextRule, "  ab.cd \r\n\r\n\t\n.ef.gh\r\n", "", 2,
                 {"ab.cd", "x.ef.gh"}, {"ef.gh"}},
        LoadCase{"TextKeepsQuotes", B::Domain, F::TextRule, "'ab.cd'\n", "", 1, {}, {"ab.cd"}},
        LoadCase{"TextCidr", B::IPCIDR, F::TextRule, "10.0.0.0/8\n2001:db8::/32\n10.0.0.1\n", "", 2,
                 {"10.1.2.3", "2001:db8::1"}, {"11.0.0.1", "2001:db9::1"}},
        LoadCase{"YamlDomains", B::Domain, F::YamlRule, "payload:\n  - 'ab.cd'\n  - \"+.ef.gh\"\n  - ij.kl\n", "", 3,
                 {"ab.cd", "x.ef.gh", "ij.kl"}, {"'ab.cd'"}},
        LoadCase{"YamlRulesHeader", B::Domain, F::YamlRule, "# top\nrules:\n- ab.cd\n# mid\n- ef.gh", "", 2,
                 {"ab.cd", "ef.gh"}, {}},
        LoadCase{"YamlCidr", B::IPCIDR, F::YamlRule, "payload:\n  - 10.0.0.0/8\n  - '192.168.0.0/16'\n", "", 2,
                 {"10.0.0.1", "192.168.3.4"}, {"172.16.0.1"}},
        LoadCase{"YamlKeysBeforeHeader", B::Domain, F::YamlRule, "name: rules\npayload:\n  - ab.cd\n", "", 1,
                 {"ab.cd"}, {}},
        LoadCase{"YamlFlowList", B::Domain, F::YamlRule, "payload: ['ab.cd', ef.gh]\n", "", 2,
                 {"ab.cd", "ef.gh"}, {}},
        LoadCase{"YamlEmptyFlowList", B::Domain, F::YamlRule, "payload: []\n", "", 0, {}, {"ab.cd"}},
        LoadCase{"YamlHeaderOnly", B::Domain, F::YamlRule, "payload:\n", "", 0, {}, {"ab.cd"}},
        // Nothing but comments, or nothing at all, is no rule set either.
        LoadCase{"YamlOnlyComments", B::Domain, F::YamlRule, "# nothing\n\n", "file must have a `payload` field", 0,
                 {}, {}},
        LoadCase{"YamlEmpty", B::Domain, F::YamlRule, "", "file must have a `payload` field", 0, {}, {}},
        // Entries of another key's list are not rules.
        LoadCase{"YamlOtherListNotTaken", B::Domain, F::YamlRule,
                 "payload:\n  - ab.cd\nexclude:\n  - ef.gh\nrules:\n  - ij.kl\n", "", 2, {"ab.cd", "ij.kl"},
                 {"ef.gh"}},
        LoadCase{"YamlNoHeaderNoLineFeed", B::Domain, F::YamlRule, "other:\n  - ab.cd", "file must have a `payload` field",
                 0, {}, {}},
        // The same content with a final line feed is refused too: it is not
        // an empty rule set.
        LoadCase{"YamlNoHeaderWithLineFeed", B::Domain, F::YamlRule, "other:\n  - ab.cd\n",
                 "file must have a `payload` field", 0, {}, {}},
        LoadCase{"YamlGivenPlainList", B::Domain, F::YamlRule, "ab.cd\nef.gh\n", "file must have a `payload` field", 0,
                 {}, {}},
        LoadCase{"YamlTopLevelSequence", B::Domain, F::YamlRule, "- ab.cd\n- ef.gh\n",
                 "file must have a `payload` field", 0, {}, {}},
        LoadCase{"UnknownFormat", B::Domain, static_cast<F>(7), "ab.cd\n", "invalid format", 0, {}, {}},
        LoadCase{"MrsDomains", B::Domain, F::MrsRule, DomainMrs({"ab.cd", "+.ef.gh", "*.ij.kl"}), "", 3,
                 {"ab.cd", "ef.gh", "a.ef.gh", "x.ij.kl"}, {"ij.kl", "a.b.ij.kl", "cd"}},
        LoadCase{"MrsCidr", B::IPCIDR, F::MrsRule, CidrMrs({"10.0.0.0/8", "2001:db8::/32"}), "", 2,
                 {"10.9.9.9", "2001:db8::5"}, {"11.0.0.0"}},
        LoadCase{"MrsCountFromContainer", B::Domain, F::MrsRule, DomainMrs({"ab.cd"}, Opts([](MrsOptions& o) { o.count = 42; })), "",
                 42, {"ab.cd"}, {}},
        LoadCase{"MrsExtraSkipped", B::Domain, F::MrsRule, DomainMrs({"ab.cd"}, Opts([](MrsOptions& o) { o.extra = "12345"; })), "", 1,
                 {"ab.cd"}, {}},
        LoadCase{"MrsBehaviorMismatch", B::Domain, F::MrsRule, CidrMrs({"10.0.0.0/8"}), "invalid behavior", 0, {}, {}},
        LoadCase{"MrsBehaviorMismatchCidr", B::IPCIDR, F::MrsRule, DomainMrs({"ab.cd"}), "invalid behavior", 0, {},
                 {}},
        LoadCase{"MrsClassical", B::Classical, F::MrsRule, DomainMrs({"ab.cd"}), "invalid format", 0, {}, {}},
        LoadCase{"MrsBadMagic", B::Domain, F::MrsRule, DomainMrs({"ab.cd"}, Opts([](MrsOptions& o) { o.magic = "MRS\x02"; })),
                 "invalid MrsMagic bytes", 0, {}, {}},
        LoadCase{"MrsNegativeExtra", B::Domain, F::MrsRule, DomainMrs({"ab.cd"}, Opts([](MrsOptions& o) { o.extraLength = -5; })),
                 "length is invalid", 0, {}, {}},
        LoadCase{"MrsExtraPastEnd", B::Domain, F::MrsRule,
                 DomainMrs({"ab.cd"}, Opts([](MrsOptions& o) { o.extraLength = int64_t{1} << 40; })), "unexpected EOF", 0, {}, {}},
        LoadCase{"MrsShortHeader", B::Domain, F::MrsRule, testing::ZstdCompress("MRS"), "unexpected EOF", 0, {}, {}},
        LoadCase{"MrsEmptyStream", B::Domain, F::MrsRule, testing::ZstdCompress(""), "EOF", 0, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(RuleSetFormat, MrsNotZstdOrCutFails) {
  auto s = Make(B::Domain);
  EXPECT_FALSE(rulesParse("not zstd at all", *s, F::MrsRule).ok());
  std::string good = DomainMrs({"ab.cd", "ef.gh"});
  // Half of a valid stream must be refused as a whole and not taken as a shorter set.
  EXPECT_FALSE(rulesParse(std::string_view(good).substr(0, good.size() / 2), *s, F::MrsRule).ok());
}

TEST(RuleSetFormat, MrsRoundTripOfALargeSet) {
  std::vector<std::string> domains;
  // The names run from host0 to host4999, so host5000 below is the first one that must not match.
  for (int i = 0; i < 5000; ++i) domains.push_back("host" + std::to_string(i) + ".example.org");
  auto s = Make(B::Domain);
  ASSERT_TRUE(rulesParse(DomainMrs(domains), *s, F::MrsRule).ok());
  EXPECT_EQ(s->Count(), 5000);
  EXPECT_TRUE(HasDomain(*s, "host4999.example.org"));
  EXPECT_FALSE(HasDomain(*s, "host5000.example.org"));
}

TEST(RuleSetFormat, ClassicalYamlUnderEitherHeader) {
  for (std::string_view header : {"payload:", "rules:"}) {
    // A fresh strategy for each header, so the second round cannot pass on entries left by the
    // first.
    auto s = Make(B::Classical);
    std::string content = std::string(header) + "\n  - DOMAIN-SUFFIX,ab.cd\n  - DOMAIN,x.cd\n";
    ASSERT_TRUE(rulesParse(content, *s, F::YamlRule).ok()) << header;
    EXPECT_EQ(s->Count(), 2);
    // y.ab.cd comes in through the suffix rule and x.cd through the exact one; y.cd fits neither.
    EXPECT_TRUE(HasDomain(*s, "y.ab.cd"));
    EXPECT_TRUE(HasDomain(*s, "x.cd"));
    EXPECT_FALSE(HasDomain(*s, "y.cd"));
  }
}

// A refused line does not fail the load: the parse returns success, the count stays 0 and the
// reason goes to the log.
TEST(RuleSetFormat, BadEntriesAreLoggedAndSkipped) {
  struct Case {
    RuleBehavior behavior;
    std::string line;
    std::string warning;
  };
  // Each warning is searched for as part of a log line, so some rows give only the piece that
  // matters, such as the NOPE row, which stops before the parser's own reason.
  const Case cases[] = {
      {B::Domain, "ab.cd/x", "invalid domain:[ab.cd/x]"},
      {B::Domain, "ab..cd", "invalid domain:[ab..cd]"},
      {B::IPCIDR, "10.0.0.1", "invalid Ipcidr:[10.0.0.1]"},
      {B::Classical, "RULE-SET,other", "parse classical rule [RULE-SET,other] error: unsupported rule type on "
                                       "classical rule-set: RULE-SET"},
      {B::Classical, "SUB-RULE,(DOMAIN,a.b),sub", "unsupported rule type on classical rule-set: SUB-RULE"},
      {B::Classical, "MATCH", "unsupported rule type on classical rule-set: MATCH"},
      {B::Classical, "NOPE,x", "parse classical rule [NOPE,x] error:"},
  };
  for (const auto& c : cases) {
    // Made anew for each row and before the parse, so a warning from an earlier row cannot satisfy
    // this one.
    LogCapture logs;
    auto s = Make(c.behavior);
    ASSERT_TRUE(rulesParse(c.line + "\n", *s, F::TextRule).ok());
    EXPECT_EQ(s->Count(), 0) << c.line;
    EXPECT_TRUE(logs.Has(c.warning)) << c.line;
  }
}

TEST(RuleSetFormat, ClassicalNoResolveNeverResolves) {
  auto s = Make(B::Classical);
  ASSERT_TRUE(rulesParse("IP-CIDR,10.0.0.0/8,no-resolve\n", *s, F::TextRule).ok());
  int resolved = 0;
  RuleMatchHelper h;
  // Only counts calls and sets no address, so any attempt to resolve shows up in resolved.
  h.ResolveIP = [&resolved] { ++resolved; };
  Metadata m;
  m.Host = "name.example";
  EXPECT_FALSE(s->Match(m, h));
  EXPECT_EQ(resolved, 0);
  // With an address already present the rule matches, still without calling the resolver.
  m.DstIP = IP("10.1.1.1");
  EXPECT_TRUE(s->Match(m, h));
  EXPECT_EQ(resolved, 0);
}

TEST(RuleSetFormat, CidrResolvesOnlyWhenAsked) {
  auto s = Make(B::IPCIDR);
  ASSERT_TRUE(rulesParse("10.0.0.0/8\n", *s, F::TextRule).ok());
  Metadata m;
  m.Host = "name.example";
  RuleMatchHelper h;
  h.ResolveIP = [&m] { m.DstIP = IP("10.2.3.4"); };
  // Has to come before the match with the helper, which leaves DstIP set in m; after that this
  // call would match too.
  EXPECT_FALSE(s->Match(m, {}));
  EXPECT_TRUE(s->Match(m, h));
}

TEST(RuleSetFormat, DomainUsesSniffedHostFirst) {
  auto s = Make(B::Domain);
  ASSERT_TRUE(rulesParse("ab.cd\n", *s, F::TextRule).ok());
  Metadata m;
  m.Host = "ab.cd";
  // Host alone would match, so the refusal shows that a sniffed host replaces it and there is no
  // falling back to Host.
  m.SniffHost = "other.cd";
  EXPECT_FALSE(s->Match(m, {}));
  m.SniffHost.clear();
  EXPECT_TRUE(s->Match(m, {}));
}

TEST(RuleSetFormat, InlineEntriesAreTakenAsWritten) {
  auto s = Make(B::Domain);
  // Unlike a text file, inline entries are not trimmed and "#" starts no comment. Of the four, the
  // one with leading blanks and the empty one are not counted, which leaves 2.
  rulesParseInline({"  ab.cd", "", "#ef.gh", "ij.kl"}, *s);
  EXPECT_FALSE(HasDomain(*s, "ab.cd"));  // leading blanks kept, so refused
  EXPECT_TRUE(HasDomain(*s, "ij.kl"));
  EXPECT_EQ(s->Count(), 2);  // "#ef.gh" is an entry, not a comment

  auto c = Make(B::Classical);
  rulesParseInline({"DOMAIN,ab.cd", "IP-CIDR,10.0.0.0/8"}, *c);
  EXPECT_EQ(c->Count(), 2);
  EXPECT_TRUE(HasDomain(*c, "ab.cd"));
  EXPECT_TRUE(HasIp(*c, "10.0.0.9"));
}

TEST(RuleSetFormat, EmptyStrategiesMatchNothing) {
  // A strategy that was never loaded must answer both kinds of query with no match, whatever its
  // behavior.
  for (auto b : {B::Domain, B::IPCIDR, B::Classical}) {
    auto s = Make(b);
    EXPECT_EQ(s->Behavior(), b);
    EXPECT_EQ(s->Count(), 0);
    EXPECT_FALSE(HasDomain(*s, "ab.cd"));
    EXPECT_FALSE(HasIp(*s, "10.0.0.1"));
  }
}

}  // namespace
}  // namespace krav::rules::provider
