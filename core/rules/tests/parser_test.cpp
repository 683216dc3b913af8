/*
 * Checks the path from a rule's text line to a routing decision, in three stages. Lines are first
 * split into type, payload, target and parameters, then built into rule objects or refused with an
 * exact message. Last, one ordered list of rules is run against hand-filled metadata, and the name
 * of the rule that answers is compared. The tables drive the loops below them, so a new case is
 * normally one more row. The routing test replaces name resolution and process lookup with local
 * callbacks, which keeps its answers fixed.
 */
#include "rules/tests/rule_test_util.hpp"

#include <gtest/gtest.h>

namespace krav::rules {
namespace {

using testing::IP;
using testing::ParseLine;

TEST(RuleLine, Split) {
  struct Case {
    std::string line;
    bool withTarget;
    common::RuleLine want;
  };
  // Commas inside a payload must survive the split: "^a{1, 3}\.com$" comes back as
  // "^a{1,3}\.com$", losing the space after its comma. Spaces around fields are trimmed but a tab
  // is kept. "AND,DIRECT" takes its last field as the target and leaves the payload empty, while
  // "DOMAIN,a.cd" keeps its field as the payload.
  const std::vector<Case> cases = {
      {"DOMAIN-SUFFIX, Ab.CD ,Proxy", true, {"DOMAIN-SUFFIX", "Ab.CD", "Proxy", {}}},
      {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"MATCH,DIRECT", false, {"MATCH", "", "DIRECT", {}}},
      {"MATCH", true, {"MATCH", "", "", {}}},
      {"domain-keyword,abc,DIRECT", true, {"DOMAIN-KEYWORD", "abc", "DIRECT", {}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src", true,
       {"IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve", "src"}}},
      {"IP-CIDR,1.1.1.0/24,no-resolve", false, {"IP-CIDR", "1.1.1.0/24", "", {"no-resolve"}}},
      {"DOMAIN-REGEX,^a{1, 3}\\.com$,DIRECT", true, {"DOMAIN-REGEX", "^a{1,3}\\.com$", "DIRECT", {}}},
      {"AND,((DOMAIN,a),(NETWORK,tcp)),X", true, {"AND", "((DOMAIN,a),(NETWORK,tcp))", "X", {}}},
      {"AND,((DOMAIN,a),(NETWORK,tcp))", false, {"AND", "((DOMAIN,a),(NETWORK,tcp))", "", {}}},
      {"AND,DIRECT", true, {"AND", "", "DIRECT", {}}},
      {"DOMAIN,a.cd", true, {"DOMAIN", "a.cd", "", {}}},
      {"DOMAIN,\ta.cd ", true, {"DOMAIN", "\ta.cd", "", {}}},
      {"", true, {"", "", "", {}}},
  };
  for (const auto& c : cases) {
    auto got = common::ParseRulePayload(c.line, c.withTarget);
    EXPECT_EQ(got.type, c.want.type) << c.line;
    EXPECT_EQ(got.payload, c.want.payload) << c.line;
    EXPECT_EQ(got.target, c.want.target) << c.line;
    EXPECT_EQ(got.params, c.want.params) << c.line;
  }
}

TEST(RuleFactory, TypesPayloadsAndSwitches) {
  struct Case {
    std::string line;
    RuleType type;
    std::string payload;
    std::string adapter;
  };
  const std::vector<Case> cases = {
      {"DOMAIN-SUFFIX, Ab.CD ,Proxy", RuleType::DomainSuffix, "ab.cd", "Proxy"},
      {"DOMAIN,A.b,P", RuleType::Domain, "a.b", "P"},
      {"DOMAIN-KEYWORD,ABC,P", RuleType::DomainKeyword, "abc", "P"},
      {"DOMAIN-WILDCARD,*.A.b,P", RuleType::DomainWildcard, "*.a.b", "P"},
      {"DOMAIN-REGEX,^A{1,3}\\.com$,P", RuleType::DomainRegex, "^A{1,3}\\.com$", "P"},
      {"MATCH,DIRECT", RuleType::Match, "", "DIRECT"},
      {"MATCH", RuleType::Match, "", ""},
      {"IP-CIDR,10.0.0.0/8,D,no-resolve", RuleType::IPCIDR, "10.0.0.0/8", "D"},
      {"IP-CIDR,10.0.0.1/8,D,src", RuleType::SrcIPCIDR, "10.0.0.1/8", "D"},
      {"IP-CIDR6,2001:DB8::/32,D", RuleType::IPCIDR, "2001:db8::/32", "D"},
      {"SRC-IP-CIDR,10.0.0.0/8,D", RuleType::SrcIPCIDR, "10.0.0.0/8", "D"},
      {"IP-SUFFIX,0.0.0.1/8,D,src", RuleType::SrcIPSuffix, "0.0.0.1/8", "D"},
      {"SRC-IP-SUFFIX,0.0.0.1/8,D", RuleType::SrcIPSuffix, "0.0.0.1/8", "D"},
      {"GEOIP,LAN,D", RuleType::GeoIP, "lan", "D"},
      {"GEOIP,lan,D,src", RuleType::SrcGeoIP, "lan", "D"},
      {"SRC-GEOIP,lan,D", RuleType::SrcGeoIP, "lan", "D"},
      {"SRC-PORT,1-2,D", RuleType::SrcPort, "1-2", "D"},
      {"DST-PORT,443,D", RuleType::DstPort, "443", "D"},
      {"IN-PORT,7890,D", RuleType::InPort, "7890", "D"},
      {"DSCP,46,D", RuleType::DSCP, "46", "D"},
      {"PROCESS-NAME,Chrome.exe,D", RuleType::ProcessName, "Chrome.exe", "D"},
      {"PROCESS-PATH,C:\\A.exe,D", RuleType::ProcessPath, "C:\\A.exe", "D"},
      {"PROCESS-NAME-REGEX,a,b,D", RuleType::ProcessNameRegex, "a,b", "D"},
      {"PROCESS-PATH-REGEX,^C:,D", RuleType::ProcessPathRegex, "^C:", "D"},
      {"PROCESS-NAME-WILDCARD,C*.exe,D", RuleType::ProcessNameWildcard, "C*.exe", "D"},
      {"PROCESS-PATH-WILDCARD,C:\\*,D", RuleType::ProcessPathWildcard, "C:\\*", "D"},
      {"NETWORK,TCP,D", RuleType::Network, "tcp", "D"},
      {"IN-TYPE,socks,D", RuleType::InType, "SOCKS", "D"},
      {"IN-USER,u,D", RuleType::InUser, "u", "D"},
      {"IN-NAME,n,D", RuleType::InName, "n", "D"},
      {"RULE-SET,prov,D", RuleType::RuleSet, "prov", "D"},
      {"SUB-RULE,(NETWORK,tcp),S", RuleType::SubRules, "(NETWORK,tcp)", "S"},
      {"NOT,((NETWORK,tcp)),D", RuleType::NOT, "(!(Network,tcp))", "D"},
  };
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line);
    // The assertion ends the test here because the checks below dereference the result.
    ASSERT_TRUE(rule.ok()) << c.line << ": " << rule.error();
    EXPECT_EQ((*rule)->RuleType(), c.type) << c.line;
    EXPECT_EQ((*rule)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*rule)->Adapter(), c.adapter) << c.line;
    // Only a RULE-SET rule may name providers; for that type the check passes with or without
    // names.
    EXPECT_TRUE((*rule)->ProviderNames().empty() || c.type == RuleType::RuleSet) << c.line;
  }
}

TEST(RuleFactory, Errors) {
  // Messages are compared whole, so a changed word breaks a row. The empty line shows the type
  // being appended even when it is blank, which leaves a trailing space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DOMAIN,,DIRECT", "missing subsequent parameters: DOMAIN"},
      {"AND,DIRECT", "missing subsequent parameters: AND"},
      {"UID,1000,DIRECT", "uid rule not support this platform"},
      {"FOO,bar,DIRECT", "unsupported rule type: FOO"},
      {"", "missing subsequent parameters: "},
      {"IP-CIDR,nonsense,DIRECT", "payloadRule error"},
  };
  for (const auto& [line, message] : cases) {
    auto rule = ParseLine(line);
    ASSERT_FALSE(rule.ok()) << line;
    EXPECT_EQ(rule.error().Message(), message) << line;
  }
}

// One list with every rule family; first match wins.
TEST(RuleFactory, ListRoutesEveryFamily) {
  testing::TempHome home;
  auto providers = std::make_shared<common::RuleProviderMap>();
  providers->Replace({{"corp", std::make_shared<testing::ProviderDouble>(
                                   [](Metadata& m, const RuleMatchHelper&) { return m.Host == "corp.internal"; })}});
  auto sets = std::make_shared<common::SubRules>();
  // Order decides the result, so a row added here can take traffic from the rows after it. NOT
  // over ports 1-1024 catches whatever reaches it with a higher port, which is why the cases meant
  // for MATCH use low ports such as 22 and 80.
  const std::vector<std::string> lines = {
      "DOMAIN,exact.cd,Domain",
      "DOMAIN-SUFFIX,suffix.cd,Suffix",
      "DOMAIN-KEYWORD,keyword,Keyword",
      "DOMAIN-WILDCARD,*.wild.??,Wildcard",
      "DOMAIN-REGEX,^re[0-9]+\\.cd$,Regex",
      "RULE-SET,corp,RuleSet",
      "AND,((NETWORK,udp),(DST-PORT,3478)),And",
      "OR,((IN-NAME,office),(IN-USER,bob)),Or",
      "SUB-RULE,(IN-TYPE,tun),tunset",
      "PROCESS-NAME,Game.exe,Process",
      "PROCESS-PATH-WILDCARD,c:\\tools\\*,ProcessPath",
      "DSCP,46,Dscp",
      "IN-PORT,1080,InPort",
      "SRC-PORT,50000-50010,SrcPort",
      "SRC-IP-CIDR,192.168.7.0/24,SrcCidr",
      "IP-CIDR,10.0.0.0/8,Cidr,no-resolve",
      "IP-SUFFIX,0.0.0.99/8,Suffix4",
      "IP-ASN,13335,Asn",
      "GEOIP,lan,Lan,no-resolve",
      "GEOIP,us,Us",
      "NOT,((DST-PORT,1-1024)),HighPort",
      "MATCH,Final",
  };
  std::vector<RulePtr> rules;
  for (const auto& l : lines) {
    auto r = ParseLine(l, sets, providers);
    ASSERT_TRUE(r.ok()) << l << ": " << r.error();
    rules.push_back(*r);
  }
  // The sub-list is filled after the SUB-RULE line was parsed, so that rule has to find tunset
  // through the shared map. Within it order counts too: port 53 stops at TunDns, and other ports
  // fall to TunRest.
  for (const char* l : {"DST-PORT,53,TunDns", "MATCH,TunRest"}) (*sets)["tunset"].push_back(*ParseLine(l, sets));

  // Only these two names resolve. A host outside the table, such as ten.example, gets no address,
  // passes the address rules and ends at Final.
  std::map<std::string, std::string> dns = {{"google.example", "8.8.8.8"}, {"one.example", "1.0.0.7"}};
  struct Case {
    std::string name;
    std::function<void(Metadata&)> fill;
    std::string want;
  };
  // Builds a filler that owns a copy of the host name, since it runs later, inside the case loop.
  auto host = [](std::string h, uint16_t port = 443) {
    return [h, port](Metadata& m) {
      m.Host = h;
      m.DstPort = port;
    };
  };
  const std::vector<Case> cases = {
      {"domain", host("exact.cd"), "Domain"},
      {"suffix", host("a.suffix.cd"), "Suffix"},
      {"keyword", host("my-keyword-host.org"), "Keyword"},
      {"wildcard", host("x.wild.io"), "Wildcard"},
      {"regex", host("re42.cd"), "Regex"},
      {"rule set", host("corp.internal"), "RuleSet"},
      {"and", [](Metadata& m) { m.NetWork = NetWork::UDP; m.DstIP = IP("1.2.3.4"); m.DstPort = 3478; }, "And"},
      {"or", [](Metadata& m) { m.InUser = "bob"; m.DstPort = 80; }, "Or"},
      {"sub-rule first", [](Metadata& m) { m.Type = Type::TUN; m.DstPort = 53; }, "TunDns"},
      {"sub-rule rest", [](Metadata& m) { m.Type = Type::TUN; m.DstPort = 80; }, "TunRest"},
      {"process", [](Metadata& m) { m.SrcPort = 4242; m.DstPort = 80; }, "Process"},
      {"process path", [](Metadata& m) { m.SrcPort = 4343; m.DstPort = 80; }, "ProcessPath"},
      {"dscp", [](Metadata& m) { m.DSCP = 46; m.DstPort = 80; }, "Dscp"},
      {"in port", [](Metadata& m) { m.InPort = 1080; m.DstPort = 80; }, "InPort"},
      {"src port", [](Metadata& m) { m.SrcPort = 50005; m.DstPort = 80; }, "SrcPort"},
      {"src cidr", [](Metadata& m) { m.SrcIP = IP("192.168.7.9"); m.DstPort = 80; }, "SrcCidr"},
      {"cidr", [](Metadata& m) { m.DstIP = IP("10.1.1.1"); m.DstPort = 80; }, "Cidr"},
      {"cidr needs an address", [](Metadata& m) { m.Host = "ten.example"; m.DstPort = 80; }, "Final"},
      {"ip suffix", [](Metadata& m) { m.DstIP = IP("77.1.1.99"); m.DstPort = 80; }, "Suffix4"},
      {"asn by resolution", host("one.example", 80), "Asn"},
      {"lan", [](Metadata& m) { m.DstIP = IP("192.168.1.1"); m.DstPort = 80; }, "Lan"},
      {"geoip by resolution", host("google.example", 80), "Us"},
      {"not", [](Metadata& m) { m.DstIP = IP("5.5.5.5"); m.DstPort = 8443; }, "HighPort"},
      {"final", [](Metadata& m) { m.DstIP = IP("5.5.5.5"); m.DstPort = 22; }, "Final"},
  };
  for (const auto& c : cases) {
    Metadata m;
    // A source port outside 50000-50010 and different from the two process ports, so that a case
    // meets those rules only when it sets the port itself.
    m.SrcPort = 1;
    c.fill(m);
    RuleMatchHelper h;
    int resolved = 0, looked = 0;
    // Mimics a resolver that works at most once per connection. A known destination returns before
    // the counter moves; otherwise the first call does the lookup and later calls do nothing, even
    // after a failed one.
    h.ResolveIP = [&m, &dns, &resolved] {
      if (m.DstIP.IsValid() || resolved++) return;
      if (auto it = dns.find(m.Host); it != dns.end()) m.DstIP = IP(it->second);
    };
    // Fills in the process from the source port on the first call only. The names differ in case
    // from the rules (game.exe against Game.exe, C:\Tools against c:\tools), so these cases also
    // need matching that ignores case.
    h.FindProcess = [&m, &looked] {
      if (looked++) return;
      if (m.SrcPort == 4242) m.Process = "game.exe";
      if (m.SrcPort == 4343) m.ProcessPath = "C:\\Tools\\x.exe";
    };
    EXPECT_EQ(testing::Route(rules, m, h), c.want) << c.name;
  }
}

}  // namespace
}  // namespace krav::rules
