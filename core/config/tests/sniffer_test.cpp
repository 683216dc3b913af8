/*
 * Checks parseSniffer on YAML text. ReadSniffer turns a section into a RawSniffer, parseSniffer
 * resolves it against the rule providers, and the tests compare the protocol map, the matcher
 * lists or the exact error text. A section may state its protocols in two forms, sniff and
 * sniffing, and both end in the same map of SnifferType to SnifferConfig. Log output is captured
 * where the choice of form decides whether a warning appears.
 */
#include "config/sniffer.hpp"

#include "rules/tests/rule_test_util.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

namespace krav::config {
namespace {

using rules::provider::NewInlineProvider;
using rules::provider::RuleBehavior;
using rules::testing::IP;
using Ranges = utils::IntRanges<uint16_t>;

// The text is pasted under the sniffer key, so its lines must be indented. If reading fails, the
// test fails and a default RawSniffer stands in.
RawSniffer ReadSniffer(std::string_view section) {
  auto raw = ReadRawConfig("sniffer:\n" + std::string(section));
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? raw->Sniffer : RawSniffer{};
}

// One provider of each behavior: naming net in a domain list, or dom in an address list, gives the
// type errors checked below.
RuleProviders SnifferProviders() {
  auto parse = rules::RuleFactory(nullptr);
  return {
      {"dom", NewInlineProvider("dom", RuleBehavior::Domain, {"+.ab.cd"}, parse)},
      {"net", NewInlineProvider("net", RuleBehavior::IPCIDR, {"10.0.0.0/8"}, parse)},
  };
}

std::string SnifferError(const Result<SnifferSettings>& r) { return r ? "no error" : r.error().Message(); }

TEST(SnifferParse, SniffForm) {
  struct Case {
    std::string yaml;
    std::map<SnifferType, SnifferConfig> want;
  };
  // Letter case does not matter in protocol names. A section-wide override-destination is the
  // default for protocols that set none of their own, and is true when absent. In the HTTP case
  // the reversed 9000-8000 becomes 8000 to 9000, the spaces and brackets around 80 are dropped,
  // and the empty string adds no range.
  const Case cases[] = {
      {"  sniff: {tls: {ports: [443]}}", {{SnifferType::TLS, {true, Ranges{{443, 443}}}}}},
      {"  override-destination: false\n  sniff: {TLS: {ports: [443, 8443]}}",
       {{SnifferType::TLS, {false, Ranges{{443, 443}, {8443, 8443}}}}}},
      {"  sniff: {HTTP: {ports: [\"9000-8000\", \" [80] \", \"\"], override-destination: false}}",
       {{SnifferType::HTTP, {false, Ranges{{8000, 9000}, {80, 80}}}}}},
      {"  override-destination: false\n  sniff: {quic: {ports: [443], override-destination: true}}",
       {{SnifferType::QUIC, {true, Ranges{{443, 443}}}}}},
      {"  sniff: {QUIC: {}, Http: {ports: [80]}}",
       {{SnifferType::QUIC, {true, Ranges{}}}, {SnifferType::HTTP, {true, Ranges{{80, 80}}}}}},
  };
  for (const auto& c : cases) {
    auto got = parseSniffer(ReadSniffer(c.yaml), {});
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().Message();
    EXPECT_EQ(got->Sniffers, c.want) << c.yaml;
  }
}

TEST(SnifferParse, OlderForm) {
  testsupport::LogCapture logs;
  auto got = parseSniffer(ReadSniffer("  enable: true\n  sniffing: [TLS, http]\n"), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Sniffers, (std::map<SnifferType, SnifferConfig>{{SnifferType::TLS, {true, Ranges{}}},
                                                                  {SnifferType::HTTP, {true, Ranges{}}}}));
  EXPECT_EQ(logs.Count("Deprecated: Use Sniff instead", log::LogLevel::WARNING), 1);

  logs.Clear();
  auto ports = parseSniffer(
      ReadSniffer("  override-destination: false\n  sniffing: [quic]\n  port-whitelist: [\"9000-8000\", 443]\n"), {});
  ASSERT_TRUE(ports) << ports.error().Message();
  // The port-whitelist and the section-wide override-destination apply to the listed protocol,
  // since this form has no settings per protocol.
  EXPECT_EQ(ports->Sniffers, (std::map<SnifferType, SnifferConfig>{
                                 {SnifferType::QUIC, {false, Ranges{{8000, 9000}, {443, 443}}}}}));
  // Sniffing off: no warning.
  EXPECT_FALSE(logs.Has("Deprecated"));

  // Both forms: only sniff counts, and nothing is deprecated.
  auto both = parseSniffer(ReadSniffer("  enable: true\n  sniffing: [TLS]\n  sniff: {HTTP: {ports: [80]}}\n"), {});
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->Sniffers.size(), 1u);
  EXPECT_TRUE(both->Sniffers.count(SnifferType::HTTP));
  EXPECT_FALSE(logs.Has("Deprecated"));
}

TEST(SnifferParse, Errors) {
  rules::testing::TempHome home(false);  // no geo files, and none fetched
  // With no location set, the geosite:cn case stops at a fixed message instead of reaching the
  // network.
  component::geodata::SetURLs({});
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Messages repeat the input as written, so SSH and ssh differ. 70000 is refused because ports
  // are 16-bit values, which end at 65535.
  const Case cases[] = {
      {"  sniff: {SSH: {ports: [22]}}", "not find the sniffer[SSH]"},
      {"  sniffing: [TLS, ssh]", "not find the sniffer[ssh]"},
      {"  sniff: {TLS: {ports: [\"1-2-3\"]}}", "invalid range: 1-2-3"},
      {"  sniffing: [TLS]\n  port-whitelist: [\"70000\"]", "invalid range: 70000"},
      {"  force-domain: [a..b]", "error in force-domain, error:invalid domain"},
      {"  force-domain: [\"rule-set:net\"]",
       "error in force-domain, error:rule provider type error, except domain,actual IPCIDR"},
      {"  skip-domain: [\"rule-set:none\"]", "error in skip-domain, error:not found rule-set: none"},
      {"  skip-domain: [\"geosite:cn\"]", "error in skip-domain, error:can't download GeoSite.dat: no download location"},
      {"  skip-src-address: [300.0.0.0/8]",
       "error in skip-src-address, error:ParsePrefix(\"300.0.0.0/8\"): ParseAddr(\"300.0.0.0\"): IPv4 field has value >255"},
      {"  skip-dst-address: [not-a-range]",
       "error in skip-dst-address, error:ParsePrefix(\"not-a-range\"): no '/'"},
      {"  skip-dst-address: [\"rule-set:dom\"]",
       "error in skip-dst-address, error:rule provider type error, except ipcidr,actual Domain"},
  };
  auto providers = SnifferProviders();
  for (const auto& c : cases) {
    // Built whether or not sniffing is on.
    for (const char* enable : {"  enable: false\n", "  enable: true\n"}) {
      // The enable line goes before the case text, so 11 cases make 22 parses, and both settings
      // must give the same error.
      EXPECT_EQ(SnifferError(parseSniffer(ReadSniffer(enable + c.yaml + "\n"), providers)), c.error) << c.yaml;
    }
  }
}

TEST(SnifferParse, Lists) {
  auto got = parseSniffer(ReadSniffer(R"(
  force-dns-mapping: false
  parse-pure-ip: false
  force-domain: ["+.v2ex.example", "rule-set:dom"]
  skip-domain: ["Mijia Cloud"]
  skip-src-address: [192.168.0.3/32]
  skip-dst-address: ["geoip:lan", "rule-set:net", 91.105.192.0/23]
)"),
                          SnifferProviders());
  ASSERT_TRUE(got) << got.error().Message();
  // The section has no enable line, so sniffing stays off, yet the lists are still built.
  EXPECT_FALSE(got->Enable);
  EXPECT_FALSE(got->ForceDnsMapping);
  EXPECT_FALSE(got->ParsePureIp);
  EXPECT_TRUE(got->Sniffers.empty());
  ASSERT_EQ(got->ForceDomain.size(), 2u);
  // The rule-set entry is written second but comes out first; the plain domain follows it.
  EXPECT_TRUE(got->ForceDomain[0]->MatchDomain("x.ab.cd"));
  EXPECT_TRUE(got->ForceDomain[1]->MatchDomain("www.v2ex.example"));
  ASSERT_EQ(got->SkipDomain.size(), 1u);
  EXPECT_TRUE(got->SkipDomain[0]->MatchDomain("Mijia Cloud"));
  ASSERT_EQ(got->SkipSrcAddress.size(), 1u);
  EXPECT_TRUE(got->SkipSrcAddress[0]->MatchIp(IP("192.168.0.3")));
  ASSERT_EQ(got->SkipDstAddress.size(), 3u);
  // A geoip entry becomes a rule that also serves as an address matcher; its adapter holds the
  // config path of the list.
  auto geoip = std::dynamic_pointer_cast<const Rule>(got->SkipDstAddress[0]);
  ASSERT_TRUE(geoip);
  EXPECT_EQ(geoip->RuleType(), RuleType::GeoIP);
  EXPECT_EQ(geoip->Adapter(), "sniffer.skip-dst-address");
  EXPECT_TRUE(got->SkipDstAddress[0]->MatchIp(IP("192.168.9.9")));
  EXPECT_TRUE(got->SkipDstAddress[1]->MatchIp(IP("10.1.1.1")));
  EXPECT_TRUE(got->SkipDstAddress[2]->MatchIp(IP("91.105.193.1")));

  auto defaults = parseSniffer(RawSniffer{}, {});
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_TRUE(defaults->ForceDnsMapping);
  EXPECT_TRUE(defaults->ParsePureIp);
  EXPECT_TRUE(defaults->ForceDomain.empty() && defaults->SkipDomain.empty());
  EXPECT_TRUE(defaults->SkipSrcAddress.empty() && defaults->SkipDstAddress.empty());
}

TEST(SnifferParse, Names) {
  EXPECT_EQ(String(SnifferType::TLS), "TLS");
  EXPECT_EQ(String(SnifferType::HTTP), "HTTP");
  EXPECT_EQ(String(SnifferType::QUIC), "QUIC");
}

}  // namespace
}  // namespace krav::config
