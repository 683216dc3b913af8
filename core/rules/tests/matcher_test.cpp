/*
 * Tests the single-condition rules: domains, addresses, ports, inbound data, processes, GeoIP, ASN
 * and rule sets. Most tests parse a configuration line, fill a Metadata and check the result of
 * Match, through RunCases where no callbacks are needed. Tests of lazy lookups pass a
 * RuleMatchHelper whose callbacks count their calls and write into the metadata being matched. The
 * GeoIP and ASN tests also check what a match stores in the metadata, since later rules read it.
 */
#include "common/log/log.hpp"
#include "rules/common/geoip.hpp"
#include "rules/common/regexp.hpp"
#include "rules/tests/rule_test_util.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace krav::rules {
namespace {

using testing::IP;
using testing::ParseLine;

struct MatchCase {
  std::string line;
  std::function<void(Metadata&)> fill;
  bool want;
};

// Each case starts from fresh metadata and an empty helper, so a rule sees only what fill has set
// and cannot resolve a name or look up a process.
void RunCases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule.ok()) << c.line << ": " << rule.error();
    Metadata m;
    c.fill(m);
    auto [ok, target] = (*rule)->Match(m, {});
    EXPECT_EQ(ok, c.want) << c.line;
    if (ok) {
      EXPECT_EQ(target, (*rule)->Adapter());
    }
  }
}

// The strings are captured by value because the returned function runs after the arguments are
// gone.
auto Host(std::string h, std::string sniff = {}) {
  return [h, sniff](Metadata& m) {
    m.Host = h;
    m.SniffHost = sniff;
  };
}
auto Dst(std::string ip) {
  return [ip](Metadata& m) { m.DstIP = IP(ip); };
}

TEST(MatcherDomain, Families) {
  // A suffix matches the name itself or a name below it, but only at a dot, so "xab.cd" fails for
  // "ab.cd". Regular expressions ignore case, and the comma in "a{1,3}" must not split the rule
  // line.
  RunCases({
      {"DOMAIN,ab.cd,X", Host("ab.cd"), true},
      {"DOMAIN,ab.cd,X", Host("x.ab.cd"), false},
      {"DOMAIN-SUFFIX,ab.cd,X", Host("ab.cd"), true},
      {"DOMAIN-SUFFIX,ab.cd,X", Host("x.ab.cd"), true},
      {"DOMAIN-SUFFIX,ab.cd,X", Host("xab.cd"), false},
      {"DOMAIN-KEYWORD,goog,X", Host("www.google.com"), true},
      {"DOMAIN-KEYWORD,goog,X", Host("example.com"), false},
      {"DOMAIN-REGEX,^(a|b)\\.cd$,X", Host("B.cd"), true},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,X", Host("aaa.com"), true},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,X", Host("aaaa.com"), false},
      {"DOMAIN-WILDCARD,*.ab.?d,X", Host("x.ab.cd"), true},
      {"DOMAIN-WILDCARD,*.ab.?d,X", Host("ab.cd"), false},
      {"DOMAIN-WILDCARD,*,X", Host("anything"), true},
      // A sniffed host wins for every domain rule but the wildcard one.
      {"DOMAIN,sniffed.cd,X", Host("plain.cd", "sniffed.cd"), true},
      {"DOMAIN-SUFFIX,cd,X", Host("", "sniffed.cd"), true},
      {"DOMAIN-KEYWORD,plain,X", Host("plain.cd", "sniffed.cd"), false},
      {"DOMAIN-REGEX,^sniffed,X", Host("plain.cd", "sniffed.cd"), true},
      {"DOMAIN-WILDCARD,plain.*,X", Host("plain.cd", "sniffed.cd"), true},
      {"DOMAIN-WILDCARD,sniffed.*,X", Host("plain.cd", "sniffed.cd"), false},
  });
}

TEST(MatcherDomain, RegexLimitsGiveNoMatchAndWarnOnce) {
  std::mutex mu;
  int warnings = 0;
  log::SetOutput([&](std::string_view line) {
    std::lock_guard l(mu);
    if (line.find("gave up") != std::string_view::npos) ++warnings;
  });
  // 60 letters can be split into "a" and "aa" in about 2.5 trillion ways, and the final "!" makes
  // each of them fail, so a backtracking search has to stop at a limit. Giving up counts as no
  // match.
  auto rule = ParseLine("DOMAIN-REGEX,^(a|aa)+$,X");
  ASSERT_TRUE(rule.ok());
  Metadata m;
  m.Host.assign(60, 'a');
  m.Host.push_back('!');
  EXPECT_FALSE((*rule)->Match(m, {}).first);
  EXPECT_FALSE((*rule)->Match(m, {}).first);
  // A short input must still match after the rule has given up on a long one.
  m.Host = "aaaa";
  EXPECT_TRUE((*rule)->Match(m, {}).first);
  // The callback refers to local variables, so it is detached before they go out of scope.
  log::SetOutput(nullptr);
  EXPECT_EQ(warnings, 1);
}

TEST(MatcherDomain, BadExpressionIsRefused) {
  auto rule = ParseLine("DOMAIN-REGEX,(ab,X");
  ASSERT_FALSE(rule.ok());
  EXPECT_NE(rule.error().Message().find("error parsing regexp"), std::string::npos);
}

TEST(MatcherIP, CidrSuffixAndFamilies) {
  RunCases({
      {"IP-CIDR,10.0.0.0/8,X", Dst("10.1.2.3"), true},
      {"IP-CIDR,10.0.0.0/8,X", Dst("11.1.2.3"), false},
      {"IP-CIDR,10.0.0.0/8,X", Dst("::ffff:10.1.2.3"), false},
      {"IP-CIDR6,2001:db8::/32,X", Dst("2001:db8::1"), true},
      {"IP-CIDR6,fe80::/10,X", Dst("fe80::1%eth0"), true},
      {"IP-CIDR,10.0.0.0/8,X", [](Metadata&) {}, false},
      {"SRC-IP-CIDR,192.168.0.0/16,X", [](Metadata& m) { m.SrcIP = IP("192.168.3.4"); }, true},
      {"IP-CIDR,192.168.0.0/16,X,src", [](Metadata& m) { m.DstIP = IP("192.168.3.4"); }, false},
      {"IP-SUFFIX,0.0.0.1/8,X", Dst("10.20.30.1"), true},
      {"IP-SUFFIX,0.0.0.1/8,X", Dst("10.20.30.2"), false},
      {"IP-SUFFIX,0.0.0.1/8,X", Dst("::1"), false},
      {"IP-SUFFIX,1.2.3.4/32,X", Dst("1.2.3.4"), true},
      {"IP-SUFFIX,1.2.3.4/32,X", Dst("1.2.3.5"), false},
      {"IP-SUFFIX,0.0.0.5/3,X", Dst("9.9.9.13"), true},   // low 3 bits 101
      {"IP-SUFFIX,0.0.0.5/3,X", Dst("9.9.9.14"), false},
      {"IP-SUFFIX,1.1.1.1/0,X", Dst("200.1.1.1"), true},
      {"SRC-IP-SUFFIX,::2:0/32,X", [](Metadata& m) { m.SrcIP = IP("2001::7:1:0"); }, false},
      {"SRC-IP-SUFFIX,::1:0/32,X", [](Metadata& m) { m.SrcIP = IP("2001::7:1:0"); }, true},
  });
  auto bad = ParseLine("IP-CIDR,10.0.0.300/8,X");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(common::ErrPayload()));
  EXPECT_EQ(ParseLine("IP-SUFFIX,1.2.3.4,X").error().Message(), "payloadRule error");
}

TEST(MatcherIP, ResolutionOnlyWhenAllowed) {
  struct Case {
    std::string line;
    bool resolves;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"IP-CIDR,1.1.1.0/24,X", true, true},
      {"IP-CIDR,1.1.1.0/24,X,no-resolve", false, false},
      {"IP-CIDR,1.1.1.0/24,X,No-Resolve", true, true},
      {"IP-CIDR,1.1.1.0/24,X,src", false, false},
      {"SRC-IP-CIDR,1.1.1.0/24,X", false, false},
      {"IP-SUFFIX,0.0.0.1/8,X", true, true},
      {"IP-SUFFIX,0.0.0.1/8,X,no-resolve", false, false},
      {"GEOIP,lan,X", true, false},
      {"GEOIP,lan,X,no-resolve", false, false},
      {"SRC-GEOIP,lan,X", false, false},
  };
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule.ok()) << c.line << ": " << rule.error();
    Metadata m;
    m.Host = "one.example";
    int calls = 0;
    RuleMatchHelper h;
    // The callback fills the same metadata that is being matched, so the rule must read DstIP
    // again after the call.
    h.ResolveIP = [&m, &calls] {
      ++calls;
      m.DstIP = IP("1.1.1.1");
    };
    EXPECT_EQ((*rule)->Match(m, h).first, c.matches) << c.line;
    // Checked apart from the match result, because a needless lookup would not show there.
    EXPECT_EQ(calls, c.resolves ? 1 : 0) << c.line;
  }
}

TEST(MatcherRanges, PortsAndDscp) {
  auto port = [](uint16_t dst) { return [dst](Metadata& m) { m.DstPort = dst; }; };
  // A range may be written backwards: 8100-8000 includes 8000. Each kind reads only its own field,
  // so 7890 as the destination port does not satisfy IN-PORT.
  RunCases({
      {"DST-PORT,80/443/8000-8100,X", port(8080), true},
      {"DST-PORT,80/443/8000-8100,X", port(8101), false},
      {"DST-PORT,8100-8000,X", port(8000), true},
      {"SRC-PORT,1000-2000,X", [](Metadata& m) { m.SrcPort = 1500; m.DstPort = 1; }, true},
      {"IN-PORT,7890,X", [](Metadata& m) { m.InPort = 7890; }, true},
      {"IN-PORT,7890,X", [](Metadata& m) { m.DstPort = 7890; }, false},
      {"DSCP,*,X", [](Metadata& m) { m.DSCP = 63; }, true},
      {"DSCP,46/10-12,X", [](Metadata& m) { m.DSCP = 11; }, true},
      {"DSCP,46/10-12,X", [](Metadata& m) { m.DSCP = 13; }, false},
  });
  struct Bad {
    std::string line;
    std::string message;
  };
  // 64 is readable as a number but lies above the DSCP limit of 63, while 300 already fails as a
  // range. "*" is accepted for DSCP but refused for ports.
  const std::vector<Bad> bad = {
      {"DSCP,46/64,X", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,300,X", "parse DSCP rule fail: invalid range: 300"},
      {"DST-PORT,*,X", "payloadRule error"},
      {"DST-PORT,70000,X", "payloadRule error, invalid range: 70000"},
      {"DST-PORT,a-b,X", "payloadRule error, invalid range: a-b"},
  };
  for (const auto& b : bad) {
    auto rule = ParseLine(b.line);
    ASSERT_FALSE(rule.ok()) << b.line;
    EXPECT_EQ(rule.error().Message(), b.message) << b.line;
  }
}

TEST(MatcherInbound, TypeNameUserNetwork) {
  auto type = [](Type t) { return [t](Metadata& m) { m.Type = t; }; };
  // "socks" stands for both SOCKS4 and SOCKS5. Spaces around the "/" are dropped, and inbound
  // names are compared with case while network names are not.
  RunCases({
      {"IN-TYPE,socks/http,X", type(Type::SOCKS4), true},
      {"IN-TYPE,socks/http,X", type(Type::SOCKS5), true},
      {"IN-TYPE,socks/http,X", type(Type::HTTP), true},
      {"IN-TYPE,socks/http,X", type(Type::TUN), false},
      {"IN-NAME,a / b,X", [](Metadata& m) { m.InName = "b"; }, true},
      {"IN-NAME,a/b,X", [](Metadata& m) { m.InName = "B"; }, false},
      {"IN-USER,alice,X", [](Metadata& m) { m.InUser = "alice"; }, true},
      {"NETWORK,UdP,X", [](Metadata& m) { m.NetWork = NetWork::UDP; }, true},
      {"NETWORK,udp,X", [](Metadata& m) { m.NetWork = NetWork::TCP; }, false},
  });
  // The payload shows the normalised form, upper case for inbound types and lower case for
  // networks, whatever the rule line used.
  EXPECT_EQ((*ParseLine("IN-TYPE,socks/http,X"))->Payload(), "SOCKS/HTTP");
  EXPECT_EQ((*ParseLine("NETWORK,UDP,X"))->Payload(), "udp");
  // An empty part is an error wherever it stands: in the middle, at the end or at the start of the
  // list.
  EXPECT_EQ(ParseLine("IN-TYPE,socks//http,X").error().Message(), "in type couldn't be empty");
  EXPECT_EQ(ParseLine("IN-NAME,a/,X").error().Message(), "in name couldn't be empty");
  EXPECT_EQ(ParseLine("IN-USER,/a,X").error().Message(), "in user couldn't be empty");
  EXPECT_EQ(ParseLine("IN-TYPE,ftp,X").error().Message(), "unknown type: FTP");
  EXPECT_EQ(ParseLine("NETWORK,icmp,X").error().Message(), "unsupported network type, only TCP/UDP");
}

TEST(MatcherProcess, KindsAndLookupOnDemand) {
  struct Case {
    std::string line;
    bool want;
  };
  // Plain names must be equal as a whole, so "chrome" does not match "chrome_proxy.exe"; case is
  // ignored in all kinds. In the last regular expression the C++ escapes leave two backslashes,
  // which match one literal backslash of the path.
  const std::vector<Case> cases = {
      {"PROCESS-NAME,Chrome_Proxy.EXE,X", true},
      {"PROCESS-NAME,chrome,X", false},
      {"PROCESS-NAME,ÜBER.exe,X", false},
      {"PROCESS-PATH,c:\\program files\\google\\CHROME_PROXY.EXE,X", true},
      {"PROCESS-NAME-WILDCARD,chrome*.exe,X", true},
      {"PROCESS-NAME-WILDCARD,*,X", true},
      {"PROCESS-PATH-WILDCARD,c:\\program files\\*,X", true},
      {"PROCESS-NAME-REGEX,^CHROME_(proxy|x)\\.exe$,X", true},
      {"PROCESS-PATH-REGEX,google\\\\chrome,X", true},
  };
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule.ok()) << c.line << ": " << rule.error();
    Metadata m;
    int lookups = 0;
    RuleMatchHelper h;
    h.FindProcess = [&m, &lookups] {
      ++lookups;
      m.Process = "chrome_proxy.exe";
      m.ProcessPath = "C:\\Program Files\\Google\\chrome_proxy.exe";
    };
    EXPECT_EQ((*rule)->Match(m, h).first, c.want) << c.line;
    // The process is looked up exactly once per match, also when the rule then does not match.
    EXPECT_EQ(lookups, 1) << c.line;
  }
  // Unicode case folding for the plain kinds.
  auto uber = ParseLine("PROCESS-NAME,ÜBER.exe,X");
  Metadata m;
  m.Process = "über.EXE";
  EXPECT_TRUE((*uber)->Match(m, {}).first);
  m.Process = "chrome.exe";
  EXPECT_TRUE((*ParseLine("PROCESS-NAME,Chrome.exe,X"))->Match(m, {}).first);
  // Without a lookup the fields stay empty and match only empty patterns.
  Metadata none;
  EXPECT_FALSE((*ParseLine("PROCESS-NAME,Chrome.exe,X"))->Match(none, {}).first);
}

TEST(MatcherGeoIP, LanAndFallbackFilter) {
  auto rule = common::NewGEOIP("LAN", "X", false, true, false);
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ((*rule)->Payload(), "lan");
  // The filter answers the opposite of the rule: it is true for addresses outside the LAN ranges.
  common::DnsFallbackFilter filter(*rule);
  for (const char* lan : {"192.168.1.1", "127.0.0.1", "0.0.0.0", "fe80::1", "10.9.8.7", "172.31.0.1",
                          "fd00::5", "::1", "224.0.0.251", "169.254.1.1"}) {
    Metadata m;
    m.DstIP = IP(lan);
    EXPECT_TRUE((*rule)->Match(m, {}).first) << lan;
    EXPECT_TRUE((*rule)->MatchIp(IP(lan))) << lan;
    EXPECT_FALSE(filter.MatchIp(IP(lan))) << lan;
  }
  for (const char* wan : {"8.8.4.4", "172.32.0.1", "2001:4860::8888"}) {
    Metadata m;
    m.DstIP = IP(wan);
    EXPECT_FALSE((*rule)->Match(m, {}).first) << wan;
    EXPECT_TRUE(filter.MatchIp(IP(wan))) << wan;
  }
  // An unset address is not a LAN address either, yet the filter must not select it.
  EXPECT_FALSE(filter.MatchIp(IpAddr()));
  EXPECT_EQ((*rule)->GetRecodeSize(), 0);
}

TEST(MatcherGeoIP, DatabaseModeCachesCodesPerSide) {
  testing::TempHome home;
  auto us = ParseLine("GEOIP,us,US");
  auto jp = ParseLine("GEOIP,JP,JP");
  auto srcCn = ParseLine("SRC-GEOIP,cn,CN");
  ASSERT_TRUE(us.ok() && jp.ok() && srcCn.ok()) << us.error() << jp.error() << srcCn.error();
  Metadata m;
  m.DstIP = IP("9.9.9.9");
  m.SrcIP = IP("1.0.0.1");
  EXPECT_TRUE((*us)->Match(m, {}).first);
  ASSERT_TRUE(m.DstGeoIP.has_value());
  // One lookup stores the whole list of codes in lower case, so the JP rule below finds its code
  // there. Source and destination have separate lists.
  EXPECT_EQ(*m.DstGeoIP, (std::vector<std::string>{"us", "jp"}));
  EXPECT_TRUE((*jp)->Match(m, {}).first);
  EXPECT_TRUE((*srcCn)->Match(m, {}).first);
  EXPECT_EQ(*m.SrcGeoIP, (std::vector<std::string>{"cn"}));
  // The stored list answers: a list without "us" now wins over the database.
  m.DstGeoIP = std::vector<std::string>{};
  EXPECT_FALSE((*us)->Match(m, {}).first);
  EXPECT_NE(m.MarshalJSON().find("\"destinationGeoIP\":[]"), std::string::npos) << m.MarshalJSON();

  auto geo = std::dynamic_pointer_cast<common::GEOIP>(*us);
  // MatchIp gets only an address, so the emptied list in the metadata has no influence on it.
  EXPECT_TRUE(geo->MatchIp(IP("8.8.8.8")));
  EXPECT_FALSE(geo->MatchIp(IP("1.0.0.1")));
  EXPECT_EQ(geo->GetIPMatcher().error().Message(), "not geodata mode");
  common::DnsFallbackFilter filter(geo);
  // The filter is false for the rule's own country and, as the last check shows, also for LAN
  // addresses.
  EXPECT_FALSE(filter.MatchIp(IP("8.8.8.8")));
  EXPECT_TRUE(filter.MatchIp(IP("1.0.0.1")));
  EXPECT_FALSE(filter.MatchIp(IP("192.168.0.1")));
}

TEST(MatcherGeoIP, GeodataModeUsesSharedMatchers) {
  testing::TempHome home;
  // The mode is a process-wide switch and must be on while the rule is built. It goes off again
  // before the assertion, so an early return cannot leave it on for other tests, and on once more
  // for matching.
  component::geodata::SetGeodataMode(true);
  auto us = ParseLine("GEOIP,US,US");
  component::geodata::SetGeodataMode(false);
  ASSERT_TRUE(us.ok()) << us.error();
  component::geodata::SetGeodataMode(true);
  auto geo = std::dynamic_pointer_cast<common::GEOIP>(*us);
  EXPECT_EQ(geo->GetRecodeSize(), 2);  // 8.8.8.0/24 and 9.9.9.0/24
  Metadata m;
  m.DstIP = IP("8.8.8.8");
  EXPECT_TRUE(geo->Match(m, {}).first);
  EXPECT_EQ(*m.DstGeoIP, (std::vector<std::string>{"us"}));
  m.DstIP = IP("1.0.0.1");
  m.DstGeoIP.reset();
  EXPECT_FALSE(geo->Match(m, {}).first);
  component::geodata::SetGeodataMode(false);
}

TEST(MatcherGeoIP, MissingDatabasesAreConstructionErrors) {
  testing::TempHome home(false);
  // With no databases in the home directory and no download locations, construction fails at once
  // without network access. "GEOIP,lan" still succeeds because it needs no database.
  component::geodata::SetURLs({});
  auto geo = ParseLine("GEOIP,cn,X");
  ASSERT_FALSE(geo.ok());
  EXPECT_EQ(geo.error().Message(), "can't download MMDB: no download location");
  auto asn = ParseLine("IP-ASN,15169,X");
  ASSERT_FALSE(asn.ok());
  EXPECT_EQ(asn.error().Message(), "can't download ASN.mmdb: no download location");
  EXPECT_TRUE(ParseLine("GEOIP,lan,X").ok());
  auto site = ParseLine("GEOSITE,cn,X");
  ASSERT_FALSE(site.ok());
  EXPECT_EQ(site.error().Message(), "can't download GeoSite.dat: no download location");
}

TEST(MatcherASN, ExactNumberAndOrganisationText) {
  testing::TempHome home;
  auto rule = ParseLine("IP-ASN,15169,G");
  auto src = ParseLine("SRC-IP-ASN,13335,C");
  ASSERT_TRUE(rule.ok() && src.ok());
  Metadata m;
  m.DstIP = IP("8.8.8.8");
  m.SrcIP = IP("1.0.0.9");
  EXPECT_TRUE((*rule)->Match(m, {}).first);
  EXPECT_EQ(m.DstIPASN, "15169 Google LLC");
  EXPECT_TRUE((*src)->Match(m, {}).first);
  EXPECT_EQ(m.SrcIPASN, "13335 Cloudflare, Inc.");
  // The metadata now holds "15169 Google LLC", which begins with 1516, so comparing only the start
  // of the text would match wrongly.
  EXPECT_FALSE((*ParseLine("IP-ASN,1516,G"))->Match(m, {}).first);
  EXPECT_EQ((*src)->RuleType(), RuleType::SrcIPASN);
}

TEST(MatcherRuleSet, SourceSwapAndResolution) {
  auto map = std::make_shared<common::RuleProviderMap>();
  IpAddr seen;
  bool hadResolve = false;
  // Records what the provider is shown, so the test can check the swapped addresses and whether a
  // resolver was passed on.
  auto provider = std::make_shared<testing::ProviderDouble>([&](Metadata& m, const RuleMatchHelper& h) {
    seen = m.DstIP;
    hadResolve = static_cast<bool>(h.ResolveIP);
    return m.DstIP == IP("10.0.0.1");
  });
  map->Replace({{"lan", provider}});
  auto plain = ParseLine("RULE-SET,lan,L", nullptr, map);
  auto src = ParseLine("RULE-SET,lan,L,src", nullptr, map);
  auto nores = ParseLine("RULE-SET,lan,L,no-resolve", nullptr, map);
  auto unknown = ParseLine("RULE-SET,other,L", nullptr, map);
  ASSERT_TRUE(plain.ok() && src.ok() && nores.ok() && unknown.ok());
  EXPECT_EQ((*plain)->ProviderNames(), std::vector<std::string>{"lan"});

  Metadata m;
  m.SrcIP = IP("10.0.0.1");
  m.DstIP = IP("8.8.8.8");
  m.SrcPort = 1;
  m.DstPort = 2;
  RuleMatchHelper h;
  // The callback does nothing; only its presence in the helper passed to the provider matters.
  h.ResolveIP = [] {};
  EXPECT_FALSE((*plain)->Match(m, h).first);
  EXPECT_TRUE(hadResolve);
  // With "src" the provider sees the source address as DstIP and gets no resolver. Afterwards both
  // addresses and ports must be back in place, because later rules match on the same metadata.
  EXPECT_TRUE((*src)->Match(m, h).first);
  EXPECT_EQ(seen, IP("10.0.0.1"));
  EXPECT_FALSE(hadResolve);
  EXPECT_EQ(m.SrcIP, IP("10.0.0.1"));  // swapped back
  EXPECT_EQ(m.DstPort, 2);
  EXPECT_FALSE((*nores)->Match(m, h).first);
  EXPECT_FALSE(hadResolve);
  // A rule naming an unknown provider parses without error and simply never matches while the name
  // is absent.
  EXPECT_FALSE((*unknown)->Match(m, h).first);
  // Replacing the map takes effect for rules built before.
  map->Replace({});
  EXPECT_FALSE((*src)->Match(m, h).first);
}

}  // namespace
}  // namespace krav::rules
