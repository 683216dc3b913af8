/*
 * Checks how the dns section of a configuration turns into name servers, policies, matchers and
 * fake-ip pools. The tests climb from parseNameServer on single texts, through the policy, fake-ip
 * rule, IP and domain list parsers, to parseDNS on whole YAML snippets, where the same error
 * messages surface again. Providers() feeds the rule-set lookups, while ErrorOf and Target reduce
 * results to strings that table rows can compare. Tests that look up a country or geosite list
 * create a TempHome before parsing, and a LogCapture has to exist before the call whose warnings
 * it counts.
 */
#include "config/dns.hpp"
#include "config/tests/read_raw_config.hpp"

#include "rules/tests/rule_test_util.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

namespace krav::config {
namespace {

using rules::provider::NewInlineProvider;
using rules::provider::RuleBehavior;
using rules::testing::IP;
using rules::testing::TempHome;

// dom: +.ab.cd (domain), net: 10.0.0.0/8 (ipcidr), cls: classical.
RuleProviders Providers() {
  auto parse = rules::RuleFactory(nullptr);
  // The mix of behaviors matters: "net" is the wrong kind for domain lists, "dom" is the wrong
  // kind for IP lists, and "cls" is accepted by both with a warning. Several error rows depend on
  // no provider being called "none".
  return {
      {"dom", NewInlineProvider("dom", RuleBehavior::Domain, {"+.ab.cd"}, parse)},
      {"dom2", NewInlineProvider("dom2", RuleBehavior::Domain, {"ef.gh"}, parse)},
      {"net", NewInlineProvider("net", RuleBehavior::IPCIDR, {"10.0.0.0/8"}, parse)},
      {"cls", NewInlineProvider("cls", RuleBehavior::Classical, {"DOMAIN-KEYWORD,tube", "IP-CIDR,172.16.0.0/12"},
                                parse)},
  };
}


// Folds success and failure into one string, so a table row needs a single comparison. An
// unexpected success reads "no error" and shows up as a plain mismatch instead of an access to a
// missing error.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "no error" : r.error().Message();
}

// Reads the adapter by casting the matcher down to Rule, which works for rule-set and geo
// matchers. A null or differently typed matcher yields "<not a rule>", so a wrong kind fails the
// comparison instead of dereferencing null.
std::string Target(const auto& matcher) {
  auto rule = std::dynamic_pointer_cast<const Rule>(matcher);
  return rule ? rule->Adapter() : "<not a rule>";
}

TEST(DnsNameServer, UrlForms) {
  struct Case {
    std::string text;
    std::string net;
    std::string addr;
    std::string proxy;
    std::map<std::string, std::string> params;
  };
  // Missing ports are filled in per scheme: 53 for plain, udp and tcp, 853 for tls and quic, 443
  // for https and 80 for http. The fragment is split at "&": a piece with "=" becomes a parameter,
  // cut at its first "=", so "a=b=c" gives a → "b=c". A piece without "=" names the proxy and the
  // last one wins, so "A&B" gives "B". The query is dropped, as "/q?ct=1#x" shows.
  const Case cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"dns.example", "", "dns.example:53", "", {}},
      {"udp://1.1.1.1:5353", "", "1.1.1.1:5353", "", {}},
      {"udp://[::1]:5353", "", "[::1]:5353", "", {}},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53", "", {}},
      {"tls://1.1.1.1", "tls", "1.1.1.1:853", "", {}},
      {"TLS://dns.example:8853", "tls", "dns.example:8853", "", {}},
      {"quic://dns.adguard.example", "quic", "dns.adguard.example:853", "", {}},
      {"https://1.1.1.1/dns-query#DIRECT&h3=true", "https", "https://1.1.1.1:443/dns-query", "DIRECT", {{"h3", "true"}}},
      {"http://1.1.1.1/dns-query", "https", "http://1.1.1.1:80/dns-query", "", {}},
      {"https://doh.example:8443/q?ct=1#x", "https", "https://doh.example:8443/q", "x", {}},
      {"https://u:p@[2001:db8::2]/dns-query", "https", "https://u:p@[2001:db8::2]:443/dns-query", "", {}},
      {"https://doh.example", "https", "https://doh.example:443", "", {}},
      {"https://doh.example/a%2Fb", "https", "https://doh.example:443/a%2Fb", "", {}},
      {"https://doh.example/a b", "https", "https://doh.example:443/a%20b", "", {}},
      {"", "", ":53", "", {}},
      {"dhcp://eth0", "dhcp", "eth0", "", {}},
      {"dhcp://system", "system", "", "", {}},
      {"system", "system", "", "", {}},
      {"system://", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"rcode://name_error", "rcode", "name_error", "", {}},
      {"tailscale://tsnet", "tailscale", "tsnet", "", {}},
      {"ts://tsnet", "tailscale", "tsnet", "", {}},
      {"8.8.8.8#ecs=1.2.3.0/24&ecs-override=true", "", "8.8.8.8:53", "",
       {{"ecs", "1.2.3.0/24"}, {"ecs-override", "true"}}},
      {"tls://1.1.1.1#interface=eth0&PROXY", "tls", "1.1.1.1:853", "PROXY", {{"interface", "eth0"}}},
      {"udp://1.1.1.1#A&B", "", "1.1.1.1:53", "B", {}},
      {"tcp://1.1.1.1#a=b=c", "tcp", "1.1.1.1:53", "", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) {
    // The second argument is the respect-rules switch and the third is the prefer-h3 switch. With
    // the former off, a text without a proxy piece keeps an empty ProxyName, which most rows rely
    // on.
    auto got = parseNameServer({c.text}, false, true);
    // These two must be ASSERTs: front() below is only valid once the parse succeeded and produced
    // a server.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 1u) << c.text;
    const NameServer& ns = got->front();
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
    // The flag is copied from the argument whatever the scheme, so it is set even on rcode and
    // system servers. The "h3" fragment parameter stays separate, in Params.
    EXPECT_TRUE(ns.PreferH3) << c.text;
    EXPECT_EQ(ns.ProxyAdapter, nullptr);
  }
}

TEST(DnsNameServer, Errors) {
  struct Case {
    std::vector<std::string> texts;
    std::string error;  // a prefix of the message
  };
  const Case cases[] = {
      {{"rcode://timeout"}, "DNS NameServer[0] format error: unsupported RCode type: timeout"},
      {{"doq://1.1.1.1"}, "DNS NameServer[0] unsupport scheme: doq"},
      {{"ts://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"1.1.1.1", "1.1.1.1", "doq://x"}, "DNS NameServer[2] unsupport scheme: doq"},
      {{"udp://[::1"}, "DNS NameServer[0] format error: parse \"udp://[::1\": missing ']' in host"},
      {{"tcp://1.1.1.1:abc"}, "DNS NameServer[0] format error: parse \"tcp://1.1.1.1:abc\": invalid port \":abc\" after host"},
      {{"tls://bad host"}, "DNS NameServer[0] format error: parse \"tls://bad host\": invalid character \" \" in host name"},
      {{"udp://1.1.1.1#%zz"}, "DNS NameServer[0] format error: parse \"udp://1.1.1.1#%zz\": invalid URL escape \"%zz\""},
      {{"://x"}, "DNS NameServer[0] format error: parse \"://x\": missing protocol scheme"},
      {{"tcp://a\tb"}, "DNS NameServer[0] format error: parse \"tcp://a\\tb\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto got = parseNameServer(c.texts, false, false);
    ASSERT_FALSE(got) << c.texts.back();
    // The whole message is compared, so any change to its wording, quoting or index has to be
    // mirrored in the table.
    EXPECT_EQ(got.error().Message(), c.error) << c.texts.back();
  }
}

// Takes no position on which malformed texts are accepted. It only demands one of two outcomes: a
// list of at most one server, or an error carrying the usual prefix.
TEST(DnsNameServer, OddTextsNeverCrash) {
  const char* texts[] = {"#",         "udp://#",         "[",           "udp://[",      "https://[::1]:99999/x",
                         "dhcp",      "dhcp://",         "rcode://",    "%",            "::",
                         "udp://@",   "tls://u@:",       "https:x",     "tcp://[::1]x", "https://a:b@c@d/%",
                         "udp://%41", "udp://[fe80::1%25eth0]:53", "ts:", "quic://:",   "udp://1.1.1.1#&&=&"};
  for (const char* text : texts) {
    auto got = parseNameServer({text}, true, false);
    if (got) {
      EXPECT_LE(got->size(), 1u) << text;
    } else {
      // rfind with start position 0 can only match at the beginning, which makes it a starts-with
      // test. The index is 0 because each call passes a single text.
      EXPECT_EQ(got.error().Message().rfind("DNS NameServer[0] ", 0), 0u) << text;
    }
  }
}

TEST(DnsNameServer, DuplicatesAndRespectRules) {
  auto twice = parseNameServer({"1.1.1.1", "udp://1.1.1.1:53", "tls://1.1.1.1"}, false, false);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[1].Net, "tls");

  // With respect-rules on, "RULES" only fills an empty proxy name; an explicit "#DIRECT" is kept.
  auto rules = parseNameServer({"1.1.1.1", "8.8.8.8#DIRECT"}, true, false);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].ProxyName, "RULES");
  EXPECT_EQ((*rules)[1].ProxyName, "DIRECT");

  // proxy-server-nameserver has to be present here, since parseDNS refuses respect-rules without
  // it. The switch reaches the nameserver list only: the default and proxy-server lists keep empty
  // proxy names.
  auto cfg = Read(R"(
dns:
  respect-rules: true
  nameserver: [1.1.1.1]
  proxy-server-nameserver: [8.8.8.8]
  default-nameserver: [1.1.1.1]
)");
  auto dns = parseDNS(cfg, {});
  ASSERT_TRUE(dns) << dns.error().Message();
  EXPECT_EQ(dns->NameServer.at(0).ProxyName, "RULES");
  EXPECT_EQ(dns->DefaultNameserver.at(0).ProxyName, "");
  EXPECT_EQ(dns->ProxyServerNameserver.at(0).ProxyName, "");
}

// One key can yield several entries. The five keys give 2 + 1 + 2 + 1 + 1 = 7: one per rule set,
// one per comma-separated domain, in the order written. The "rule-set:" prefix is matched without
// regard to case.
TEST(DnsPolicy, KeysExpandInDocumentOrder) {
  auto cfg = Read(R"(
dns:
  nameserver-policy:
    "RULE-SET:dom,dom2": 1.1.1.1
    "+.example.com": [tls://2.2.2.2, 8.8.8.8]
    "a.test,b.test": "3.3.3.3"
    "Rule-Set:dom": [https://doh.example/dns-query]
    "www.*.test": 4.4.4.4
)");
  auto providers = Providers();
  auto got = parseNameServerPolicy(cfg.DNS.NameServerPolicy, providers, false, false);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 7u);
  const auto& p = *got;
  // An entry is selected either by Matcher or by Domain. Rule-set entries leave Domain empty and
  // carry a matcher, while domain entries hold their pattern as text.
  EXPECT_EQ(p[0].Domain, "");
  ASSERT_TRUE(p[0].Matcher);
  EXPECT_TRUE(p[0].Matcher->MatchDomain("x.ab.cd"));
  EXPECT_FALSE(p[0].Matcher->MatchDomain("ef.gh"));
  EXPECT_EQ(Target(p[0].Matcher), "dns.nameserver-policy");
  ASSERT_TRUE(p[1].Matcher);
  EXPECT_TRUE(p[1].Matcher->MatchDomain("ef.gh"));
  // Entries split from the same key get equal server lists.
  EXPECT_EQ(p[0].NameServers, p[1].NameServers);
  EXPECT_EQ(p[2].Domain, "+.example.com");
  ASSERT_EQ(p[2].NameServers.size(), 2u);
  EXPECT_EQ(p[2].NameServers[0].Addr, "2.2.2.2:853");
  EXPECT_EQ(p[3].Domain, "a.test");
  EXPECT_EQ(p[4].Domain, "b.test");
  EXPECT_EQ(p[4].NameServers.at(0).Addr, "3.3.3.3:53");
  ASSERT_TRUE(p[5].Matcher);
  EXPECT_TRUE(p[5].Matcher->MatchDomain("y.ab.cd"));
  EXPECT_EQ(p[5].NameServers.at(0).Addr, "https://doh.example:443/dns-query");
  EXPECT_EQ(p[6].Domain, "www.*.test");
  EXPECT_FALSE(p[6].NameServers.at(0).PreferH3);
  // The domain entries keep the map's order after every earlier key.
  auto last = parseNameServerPolicy(cfg.DNS.NameServerPolicy, providers, true, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->back().Domain, "www.*.test");
  // The second parse turned both switches on, and they reach the servers inside a policy just as
  // they do in a plain list.
  EXPECT_EQ(last->back().NameServers.at(0).ProxyName, "RULES");
  EXPECT_TRUE(last->back().NameServers.at(0).PreferH3);
}

TEST(DnsPolicy, Errors) {
  TempHome home(false);  // no geo files, and none fetched
  // With the download locations cleared, a geosite lookup ends in the "no download location" error
  // instead of going to the network. It has to run before the first parse.
  component::geodata::SetURLs({});
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The comma split keeps empty parts, so "ok.test," gives "ok.test" and "". The second is
  // rejected, which is why that message ends right after the colon. A value must be a string or a
  // list; a bare number such as 123 is refused rather than converted.
  const Case cases[] = {
      {"\"a..b\": 1.1.1.1", "DNS ResoverRule invalid domain: a..b"},
      {"\"ok.test,\": 1.1.1.1", "DNS ResoverRule invalid domain: "},
      {"\"rule-set:none\": 1.1.1.1", "not found rule-set: none"},
      {"\"rule-set:net\": 1.1.1.1", "rule provider type error, except domain,actual IPCIDR"},
      {"\"geosite:cn,private\": 1.1.1.1", "can't download GeoSite.dat: no download location"},
      {"\"a.test\": 123", "value format error, must be string or array"},
      {"\"a.test\": {x: y}", "value format error, must be string or array"},
      {"\"a.test\": [doq://x]", "DNS NameServer[0] unsupport scheme: doq"},
  };
  auto providers = Providers();
  for (const auto& c : cases) {
    // The four spaces place the row's text one level below nameserver-policy. Rows therefore have
    // to be a single key and value, without indentation of their own.
    auto cfg = Read("dns:\n  nameserver-policy:\n    " + c.yaml + "\n");
    auto got = parseNameServerPolicy(cfg.DNS.NameServerPolicy, providers, false, false);
    EXPECT_EQ(ErrorOf(got), c.error) << c.yaml;
  }
}

TEST(DnsPolicy, ClassicalRuleSetWarns) {
  testsupport::LogCapture logs;
  auto cfg = Read("dns:\n  nameserver-policy:\n    \"rule-set:cls\": 1.1.1.1\n");
  // The provider map is a temporary that is gone after this statement, yet the matcher is used
  // below. The returned entries must therefore hold on to whatever they need from it.
  auto got = parseNameServerPolicy(cfg.DNS.NameServerPolicy, Providers(), false, false);
  ASSERT_TRUE(got) << got.error().Message();
  // Matches through the set's DOMAIN-KEYWORD line, as "youtube" contains "tube". The set's IP-CIDR
  // line can't apply to a name, hence a warning and not an error.
  EXPECT_TRUE(got->at(0).Matcher->MatchDomain("youtube.example"));
  EXPECT_EQ(logs.Count("cls provider is Classical, only matching it contain domain rule", log::LogLevel::WARNING), 1);
}

TEST(DnsFakeIPRules, Lines) {
  auto providers = Providers();
  // Type and action are both read without regard to case: "domain" is accepted and "FAKE-IP" is
  // stored as "fake-ip". MATCH has no payload, so its action is the second field instead of the
  // third.
  auto ok = parseFakeIPRules({"DOMAIN-SUFFIX,example.com,real-ip", "domain,a.test,FAKE-IP", "RULE-SET,dom,real-ip",
                              "DOMAIN-KEYWORD,tube,fake-ip", "DOMAIN-WILDCARD,*.w.test,fake-ip", "MATCH,fake-ip"},
                             providers);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 6u);
  EXPECT_EQ((*ok)[0]->Adapter(), "real-ip");
  EXPECT_EQ((*ok)[1]->Adapter(), "fake-ip");
  EXPECT_EQ((*ok)[2]->RuleType(), RuleType::RuleSet);
  Metadata m;
  m.Host = "x.ab.cd";
  // The pair's first member is the verdict. "x.ab.cd" is covered by "+.ab.cd" in the "dom" set.
  EXPECT_TRUE((*ok)[2]->Match(m, {}).first);
  EXPECT_EQ((*ok)[5]->RuleType(), RuleType::Match);

  struct Case {
    std::string line;
    std::string error;
  };
  // Each message repeats the index and the full line before the reason. A line without a third
  // field is reported as having an empty action, not as malformed. For rule sets the behavior
  // decides: IPCIDR is refused, while classical passes with the warning checked at the end.
  const Case cases[] = {
      {"IP-CIDR,1.0.0.0/8,fake-ip",
       "dns.fake-ip-filter[0] [IP-CIDR,1.0.0.0/8,fake-ip] error: rule type 'IP-CIDR' not supported, only "
       "domain-based rules allowed"},
      {"DOMAIN,a.test,proxy",
       "dns.fake-ip-filter[0] [DOMAIN,a.test,proxy] error: invalid action 'proxy', must be 'fake-ip' or 'real-ip'"},
      {"DOMAIN,a.test", "dns.fake-ip-filter[0] [DOMAIN,a.test] error: invalid action '', must be 'fake-ip' or 'real-ip'"},
      {"RULE-SET,none,fake-ip", "dns.fake-ip-filter[0] [RULE-SET,none,fake-ip] error: rule-set 'none' not found"},
      {"RULE-SET,net,fake-ip",
       "dns.fake-ip-filter[0] [RULE-SET,net,fake-ip] error: rule-set behavior is IPCIDR, must be domain or classical"},
      {"NOPE,x,fake-ip", "dns.fake-ip-filter[0] [NOPE,x,fake-ip] error: "},
  };
  for (const auto& c : cases) {
    auto got = parseFakeIPRules({c.line}, providers);
    ASSERT_FALSE(got) << c.line;
    // Compares only as many characters as the row holds, because the NOPE row leaves the reason
    // open. A shorter message still fails, since substr then returns less than expected.
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << c.line;
  }
  auto second = parseFakeIPRules({"MATCH,fake-ip", "GEOIP,cn,fake-ip"}, providers);
  // 22 is the length of "dns.fake-ip-filter[1] " including its trailing space. The valid first
  // line shows that the index counts lines, not failures.
  EXPECT_EQ(ErrorOf(second).substr(0, 22), "dns.fake-ip-filter[1] ");

  testsupport::LogCapture logs;
  auto classical = parseFakeIPRules({"RULE-SET,cls,fake-ip"}, providers);
  ASSERT_TRUE(classical) << classical.error().Message();
  EXPECT_EQ(logs.Count("cls provider is Classical, only matching domain rules in fake-ip-filter",
                       log::LogLevel::WARNING),
            1);
}

TEST(DnsMatcherLists, IPForms) {
  auto providers = Providers();
  // Four entries give three matchers. The geoip and rule-set entries each get their own, in the
  // order written, while both plain ranges, IPv4 and IPv6, are gathered in one set that is
  // appended last. Code indexing the result can't assume it lines up with the input.
  auto got = parseIPCIDR({"10.0.0.0/8", "GEOIP:lan", "rule-set:net", "2001:db8::/32"}, nullptr, "ctx", providers);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(Target((*got)[0]), "ctx");  // geoip
  EXPECT_TRUE((*got)[0]->MatchIp(IP("192.168.1.1")));
  EXPECT_EQ(Target((*got)[1]), "ctx");  // rule set
  EXPECT_TRUE((*got)[1]->MatchIp(IP("10.2.3.4")));
  // The plain ranges come last.
  EXPECT_TRUE((*got)[2]->MatchIp(IP("10.9.9.9")));
  EXPECT_TRUE((*got)[2]->MatchIp(IP("2001:db8::5")));
  EXPECT_FALSE((*got)[2]->MatchIp(IP("11.0.0.1")));

  // A caller may pass a set that already has ranges. Ownership moves to the parser, which adds the
  // new ranges to it, so old and new end up in one matcher.
  auto existing = std::make_unique<component::cidr::IpCidrSet>();
  ASSERT_TRUE(existing->AddIpCidrForString("192.0.2.0/24"));
  auto merged = parseIPCIDR({"198.51.100.0/24"}, std::move(existing), "ctx", providers);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_TRUE(merged->front()->MatchIp(IP("192.0.2.7")));
  EXPECT_TRUE(merged->front()->MatchIp(IP("198.51.100.7")));

  // With no entries and no starting set, no matcher is made at all. Callers see an empty list, not
  // a list holding an empty set.
  auto none = parseIPCIDR({}, nullptr, "ctx", providers);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::string entry;
    std::string error;
  };
  // A single unknown name fails the whole entry, even when the name before it was found, as in
  // "rule-set:net,none". Plain entries need a prefix length, so a bare address is an error.
  const Case cases[] = {
      {"rule-set:dom", "rule provider type error, except ipcidr,actual Domain"},
      {"rule-set:net,none", "not found rule-set: none"},
      {"1.2.3.4", "ParsePrefix(\"1.2.3.4\"): no '/'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(parseIPCIDR({c.entry}, nullptr, "ctx", providers)), c.error) << c.entry;
  }
  testsupport::LogCapture logs;
  ASSERT_TRUE(parseIPCIDR({"rule-set:cls"}, nullptr, "ctx", providers));
  EXPECT_EQ(logs.Count("cls provider is Classical, only matching it contain ip rule", log::LogLevel::WARNING), 1);
}

TEST(DnsMatcherLists, DomainForms) {
  TempHome home(false);  // no geo files, and none fetched
  component::geodata::SetURLs({});
  auto providers = Providers();
  // The comma list expands to one matcher per set, and both plain patterns share one trie that
  // comes last: 2 + 1 = 3.
  auto got = parseDomain({"+.a.test", "rule-set:dom,dom2", "*.w.test"}, nullptr, "ctx", providers);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0]->MatchDomain("x.ab.cd"));
  EXPECT_TRUE((*got)[1]->MatchDomain("ef.gh"));
  EXPECT_EQ(Target((*got)[1]), "ctx");
  // "+.a.test" covers the name itself as well as names below it. "*.w.test" needs a label in
  // front, so "q.w.test" matches and "w.test" does not.
  EXPECT_TRUE((*got)[2]->MatchDomain("a.test"));
  EXPECT_TRUE((*got)[2]->MatchDomain("b.a.test"));
  EXPECT_TRUE((*got)[2]->MatchDomain("q.w.test"));
  EXPECT_FALSE((*got)[2]->MatchDomain("w.test"));

  auto names = std::make_unique<component::trie::DomainTrie<component::trie::NoValue>>();
  ASSERT_TRUE(names->Insert("start.test"));
  // The entry list is empty, but the trie passed in already holds a name, so a matcher is still
  // produced. parseDNS depends on this when fallback servers are the only source of names for the
  // fake-ip filter.
  auto withStart = parseDomain({}, std::move(names), "ctx", providers);
  ASSERT_TRUE(withStart);
  ASSERT_EQ(withStart->size(), 1u);
  EXPECT_TRUE(withStart->front()->MatchDomain("start.test"));

  struct Case {
    std::string entry;
    std::string error;
  };
  // Errors carry no position here. For the fallback domain list parseDNS puts "DNS
  // FallbackDomain[1] format error: " in front, while for fake-ip-filter the bare text comes
  // through.
  const Case cases[] = {
      {"rule-set:net", "rule provider type error, except domain,actual IPCIDR"},
      {"rule-set:none", "not found rule-set: none"},
      {"geosite:cn", "can't download GeoSite.dat: no download location"},
      {"a..b", "invalid domain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(parseDomain({c.entry}, nullptr, "ctx", providers)), c.error) << c.entry;
  }
}

TEST(DnsParse, Defaults) {
  auto dns = parseDNS(DefaultRawConfig(), {});
  ASSERT_TRUE(dns) << dns.error().Message();
  EXPECT_FALSE(dns->Enable);
  EXPECT_EQ(dns->IPv6Timeout, 100u);
  EXPECT_TRUE(dns->UseHosts);
  EXPECT_TRUE(dns->UseSystemHosts);
  ASSERT_EQ(dns->NameServer.size(), 2u);
  EXPECT_EQ(dns->NameServer[1].Net, "tls");
  EXPECT_EQ(dns->NameServer[1].Addr, "223.5.5.5:853");
  EXPECT_EQ(dns->DefaultNameserver.size(), 4u);
  EXPECT_EQ(dns->EnhancedMode, DNSMode::RedirHost);
  EXPECT_EQ(dns->FakeIPRange.String(), "198.18.0.1/16");
  EXPECT_FALSE(dns->FakeIPRange6.IsValid());
  // Not in fake-ip mode: no pools, no filter, TTL 0.
  EXPECT_FALSE(dns->FakeIPPool);
  EXPECT_FALSE(dns->FakeIPPool6);
  EXPECT_FALSE(dns->FakeIPSkipper);
  EXPECT_EQ(dns->FakeIPTTL, 0);
  EXPECT_TRUE(dns->FallbackIPFilter.empty());
  EXPECT_TRUE(dns->FallbackDomainFilter.empty());
}

TEST(DnsParse, CopiesPlainFields) {
  // Values are chosen to differ from the defaults checked above, such as 300 against 100 for the
  // timeout and false against true for the hosts switches, so a field that is not copied fails.
  // proxy-server-nameserver is needed because its policy is refused without it.
  auto cfg = Read(R"(
dns:
  enable: true
  prefer-h3: true
  ipv6: true
  ipv6-timeout: 300
  use-hosts: false
  use-system-hosts: false
  listen: 127.0.0.1:1053
  enhanced-mode: normal
  cache-algorithm: arc
  cache-max-size: 4096
  nameserver: [1.1.1.1]
  direct-nameserver: [tcp://9.9.9.9]
  direct-nameserver-follow-policy: true
  proxy-server-nameserver: [8.8.8.8]
  proxy-server-nameserver-policy:
    "p.test": 7.7.7.7
)");
  auto dns = parseDNS(cfg, {});
  ASSERT_TRUE(dns) << dns.error().Message();
  EXPECT_TRUE(dns->Enable && dns->PreferH3 && dns->IPv6);
  EXPECT_EQ(dns->IPv6Timeout, 300u);
  EXPECT_FALSE(dns->UseHosts || dns->UseSystemHosts);
  EXPECT_EQ(dns->Listen, "127.0.0.1:1053");
  EXPECT_EQ(dns->EnhancedMode, DNSMode::Normal);
  EXPECT_EQ(dns->CacheAlgorithm, "arc");
  EXPECT_EQ(dns->CacheMaxSize, 4096);
  // The section's prefer-h3 is handed down to each parsed server, and the proxy-server policy
  // checked below gets it as well.
  EXPECT_TRUE(dns->NameServer.at(0).PreferH3);
  EXPECT_EQ(dns->DirectNameServer.at(0).Addr, "9.9.9.9:53");
  EXPECT_TRUE(dns->DirectFollowPolicy);
  ASSERT_EQ(dns->ProxyServerPolicy.size(), 1u);
  EXPECT_EQ(dns->ProxyServerPolicy[0].Domain, "p.test");
  EXPECT_TRUE(dns->ProxyServerPolicy[0].NameServers.at(0).PreferH3);
}

TEST(DnsParse, Errors) {
  TempHome home(false);  // no geo files, and none fetched
  component::geodata::SetURLs({});
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Keys a row leaves out keep their defaults, so the row for two empty ranges has to blank
  // fake-ip-range explicitly. The fallback rows set geoip to false because this home has no
  // database: otherwise loading GeoIP would fail first and hide the error under test. A default
  // nameserver with an unknown scheme reports the scheme error, not "should be pure IP".
  const Case cases[] = {
      {"enable: true\n  nameserver: []", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"respect-rules: true",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"proxy-server-nameserver-policy: {a.test: 1.1.1.1}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"default-nameserver: []", "default nameserver should have at least one nameserver"},
      {"default-nameserver: [dhcp://eth0]", "default nameserver should be pure IP"},
      {"default-nameserver: [dns.google]", "default nameserver should be pure IP"},
      {"default-nameserver: [\"https://dns.google/dns-query\"]", "default nameserver should be pure IP"},
      {"default-nameserver: [doq://1.1.1.1]", "DNS NameServer[0] unsupport scheme: doq"},
      {"nameserver: [1.1.1.1, rcode://timeout]",
       "DNS NameServer[1] format error: unsupported RCode type: timeout"},
      {"fallback: [doq://1.1.1.1]", "DNS NameServer[0] unsupport scheme: doq"},
      {"direct-nameserver: [doq://1.1.1.1]", "DNS NameServer[0] unsupport scheme: doq"},
      {"nameserver-policy: {a..b: 1.1.1.1}", "DNS ResoverRule invalid domain: a..b"},
      {"fake-ip-range: 1.2.3.4", "ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"fake-ip-range: fd00::/8", "dns.fake-ip-range must be a IPv4 prefix"},
      {"fake-ip-range6: 10.0.0.0/8", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"enhanced-mode: fake-ip\n  fake-ip-range: \"\"", "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n  fake-ip-filter: [\"IP-CIDR,1.0.0.0/8,fake-ip\"]",
       "dns.fake-ip-filter[0] [IP-CIDR,1.0.0.0/8,fake-ip] error: rule type 'IP-CIDR' not supported, only "
       "domain-based rules allowed"},
      {"enhanced-mode: fake-ip\n  fake-ip-filter: [a..b]", "invalid domain"},
      {"fallback: [1.1.1.1]\n  fallback-filter: {geoip: false, ipcidr: [10.0.0.0/8, bad]}",
       "DNS FallbackIP[1] format error: ParsePrefix(\"bad\"): no '/'"},
      {"fallback: [1.1.1.1]\n  fallback-filter: {geoip: false, domain: [ok.test, a..b]}",
       "DNS FallbackDomain[1] format error: invalid domain"},
      {"fallback: [1.1.1.1]\n  fallback-filter: {geoip: false, geosite: [cn]}",
       "DNS FallbackGeosite[0] format error: can't download GeoSite.dat: no download location"},
  };
  for (const auto& c : cases) {
    // Rows with more than one key bring their own line break and two-space indent, matching the
    // prefix added here.
    auto cfg = Read("dns:\n  " + c.yaml + "\n");
    EXPECT_EQ(ErrorOf(parseDNS(cfg, {})), c.error) << c.yaml;
  }
}

// An encrypted server is allowed as long as its host is an address, including a bracketed IPv6
// one, and so is the system resolver. Of the six texts, two normalise to the same server, which
// leaves five.
TEST(DnsParse, DefaultNameserverMustBeAddresses) {
  auto cfg = Read(R"(
dns:
  default-nameserver: [system, 8.8.8.8, "tls://1.1.1.1:853", "https://1.1.1.1/dns-query", "https://[2001:db8::1]/q", dhcp://system]
)");
  auto dns = parseDNS(cfg, {});
  ASSERT_TRUE(dns) << dns.error().Message();
  // "system" and "dhcp://system" are the same server.
  EXPECT_EQ(dns->DefaultNameserver.size(), 5u);
}

TEST(DnsParse, FakeIPMode) {
  auto cfg = Read(R"(
profile:
  store-fake-ip: true
dns:
  enhanced-mode: fake-ip
  fake-ip-range6: fdfe:dcba:9876::/64
  fake-ip-ttl: 5
  fake-ip-filter: ["+.lan", "rule-set:dom"]
)");
  auto dns = parseDNS(cfg, Providers());
  ASSERT_TRUE(dns) << dns.error().Message();
  ASSERT_TRUE(dns->FakeIPPool);
  // The snippet sets no IPv4 range, so this pool comes from the default one. The IPv6 pool exists
  // only because fake-ip-range6 was given.
  EXPECT_EQ(dns->FakeIPPool->IPNet.String(), "198.18.0.1/16");
  EXPECT_EQ(dns->FakeIPPool->Size, 1000);
  // Comes from store-fake-ip in the profile section, outside dns. The second snippet below leaves
  // it out and gets false.
  EXPECT_TRUE(dns->FakeIPPool->Persistence);
  ASSERT_TRUE(dns->FakeIPPool6);
  EXPECT_EQ(dns->FakeIPPool6->IPNet.String(), "fdfe:dcba:9876::/64");
  EXPECT_EQ(dns->FakeIPTTL, 5);
  ASSERT_TRUE(dns->FakeIPSkipper);
  EXPECT_EQ(dns->FakeIPSkipper->Mode, FilterMode::BlackList);
  // The rule set comes first although "+.lan" was written before it, as plain names are collected
  // into a trie that is added last.
  ASSERT_EQ(dns->FakeIPSkipper->Host.size(), 2u);
  EXPECT_EQ(Target(dns->FakeIPSkipper->Host[0]), "dns.fake-ip-filter");
  EXPECT_TRUE(dns->FakeIPSkipper->Host[0]->MatchDomain("x.ab.cd"));
  EXPECT_TRUE(dns->FakeIPSkipper->Host[1]->MatchDomain("printer.lan"));
  EXPECT_TRUE(dns->FakeIPSkipper->Rules.empty());

  // Only the IPv6 range: one pool.
  auto six = Read("dns:\n  enhanced-mode: fake-ip\n  fake-ip-range: \"\"\n  fake-ip-range6: fd00::/64\n");
  auto dns6 = parseDNS(six, {});
  ASSERT_TRUE(dns6) << dns6.error().Message();
  EXPECT_FALSE(dns6->FakeIPPool);
  EXPECT_TRUE(dns6->FakeIPPool6);
  EXPECT_FALSE(dns6->FakeIPPool6->Persistence);
}

TEST(DnsParse, FakeIPFilterModes) {
  auto rule = Read(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-filter-mode: rule
  fake-ip-filter: ["DOMAIN-SUFFIX,example.com,real-ip", "MATCH,fake-ip"]
)");
  auto dns = parseDNS(rule, {});
  ASSERT_TRUE(dns) << dns.error().Message();
  ASSERT_TRUE(dns->FakeIPSkipper);
  // The mode decides how the filter's lines are read. In rule mode they become ordered rules and
  // Host stays empty; the other modes fill Host and leave Rules empty.
  EXPECT_EQ(dns->FakeIPSkipper->Mode, FilterMode::Rule);
  EXPECT_EQ(dns->FakeIPSkipper->Rules.size(), 2u);
  EXPECT_TRUE(dns->FakeIPSkipper->Host.empty());

  // The fallback servers' names start the filter's trie.
  auto white = Read(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-filter-mode: whitelist
  fake-ip-filter: []
  fallback: [1.1.1.1, "dhcp://eth0"]
  fallback-filter: {geoip: false}
)");
  auto dnsW = parseDNS(white, {});
  ASSERT_TRUE(dnsW) << dnsW.error().Message();
  EXPECT_EQ(dnsW->FakeIPSkipper->Mode, FilterMode::WhiteList);
  ASSERT_EQ(dnsW->FakeIPSkipper->Host.size(), 1u);
  EXPECT_TRUE(dnsW->FakeIPSkipper->Host[0]->MatchDomain("eth0"));

  // No fallback and an empty list: no matcher at all.
  auto empty = Read("dns:\n  enhanced-mode: fake-ip\n  fake-ip-filter: []\n");
  auto dnsE = parseDNS(empty, {});
  ASSERT_TRUE(dnsE) << dnsE.error().Message();
  // The skipper object still exists in fake-ip mode, only without matchers, so this dereference
  // holds.
  EXPECT_TRUE(dnsE->FakeIPSkipper->Host.empty());
}

TEST(DnsParse, FallbackFilter) {
  TempHome home;  // 1.0.0.0/24 is CN, 8.8.8.0/24 US
  auto cfg = Read(R"(
dns:
  fallback: [tls://8.8.8.8]
  fallback-filter:
    ipcidr: [240.0.0.0/4, 0.0.0.0/32]
    domain: ["+.google.example"]
)");
  testsupport::LogCapture logs;
  auto dns = parseDNS(cfg, {});
  ASSERT_TRUE(dns) << dns.error().Message();
  // Two matchers: the GeoIP one, which is on without being requested in the snippet, and then one
  // set holding both listed ranges.
  ASSERT_EQ(dns->FallbackIPFilter.size(), 2u);
  // GeoIP form: true for answers outside the code's country.
  EXPECT_FALSE(dns->FallbackIPFilter[0]->MatchIp(IP("1.0.0.1")));
  EXPECT_TRUE(dns->FallbackIPFilter[0]->MatchIp(IP("8.8.8.8")));
  EXPECT_TRUE(dns->FallbackIPFilter[1]->MatchIp(IP("240.1.2.3")));
  EXPECT_TRUE(dns->FallbackIPFilter[1]->MatchIp(IP("0.0.0.0")));
  EXPECT_FALSE(dns->FallbackIPFilter[1]->MatchIp(IP("8.8.8.8")));
  ASSERT_EQ(dns->FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(dns->FallbackDomainFilter[0]->MatchDomain("www.google.example"));
  // Has to stay ahead of the second parse, which logs this very warning into the same capture.
  EXPECT_FALSE(logs.Has("replace fallback-filter.geosite"));

  // The geosite list warns before it is read (the home's GeoSite.dat has cn).
  auto geosite = Read("dns:\n  fallback: [1.1.1.1]\n  fallback-filter: {geosite: [cn]}\n");
  EXPECT_EQ(ErrorOf(parseDNS(geosite, {})), "no error");
  EXPECT_EQ(logs.Count("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future",
                       log::LogLevel::WARNING),
            1);
}

// Only the start of the message is fixed, since the rest comes from the failed load. The second
// parse succeeds in the same empty home, which shows that the database is not needed when there
// are no fallback servers.
TEST(DnsParse, FallbackGeoIPWithoutDatabase) {
  TempHome home(false);
  auto cfg = Read("dns:\n  fallback: [1.1.1.1]\n");
  auto err = ErrorOf(parseDNS(cfg, {}));
  EXPECT_EQ(err.rfind("load GeoIP dns fallback filter error, ", 0), 0u) << err;
  // No fallback servers: the filter is not built at all.
  EXPECT_TRUE(parseDNS(Read("dns:\n  fallback: []\n"), {}));
}

}  // namespace
}  // namespace krav::config
