/*
 * Checks how rule lines, profiles, rules, scripts and landing proxies become records and go back
 * to text, and when a changed set-up state calls for a new set-up. The larger tests walk a table
 * whose rows pair an input with the full expected result, and the failing row is named through
 * SCOPED_TRACE or a streamed name. JSON inputs pass through js(), which parses the text, and then
 * through fromJson, whose result must be ok() before it is dereferenced. Records are varied with
 * with(), which gives a changed copy, so one base serves many rows.
 */
#include "foundation/json.hpp"
#include "foundation/profile.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace tarvix::foundation {
namespace {

using testing::js;

// An empty optional means the line has no such part, which is not the same as an engaged empty
// text: MATCH expects content "" but no provider. The formatted text is kept apart from the line
// because writing normalises it.
struct RuleCase {
  const char* line;
  RuleAction action;
  std::optional<std::string> content, target, provider, subRule;
  bool noResolve, src;
  const char* formatted;  // the line written back
};

TEST(RuleLines, ParseAndFormat) {
  using RA = RuleAction;
  // Commas inside parentheses do not split a SUB-RULE payload, and its last part lands in subRule
  // instead of the target. An unknown type such as FOO reads as DOMAIN and is written back as
  // DOMAIN. The DOMAIN-SUFFIX row keeps noResolve in the record, yet format() leaves the option
  // out because that type does not support it.
  const RuleCase cases[] = {
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RA::IP_CIDR, "10.0.0.0/8", "DIRECT", {}, {}, true, false,
       "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"IP-CIDR6,::1/128,Proxy,src,no-resolve", RA::IP_CIDR6, "::1/128", "Proxy", {}, {}, true, true,
       "IP-CIDR6,::1/128,Proxy,src,no-resolve"},
      {"DOMAIN-SUFFIX,example.com,Proxy,no-resolve", RA::DOMAIN_SUFFIX, "example.com", "Proxy", {}, {},
       true, false, "DOMAIN-SUFFIX,example.com,Proxy"},
      {"RULE-SET,ads,REJECT", RA::RULE_SET, {}, "REJECT", "ads", {}, false, false, "RULE-SET,ads,REJECT"},
      {"SUB-RULE,(AND,((NETWORK,udp),(DST-PORT,443))),quic", RA::SUB_RULE,
       "(AND,((NETWORK,udp),(DST-PORT,443)))", {}, {}, "quic", false, false,
       "SUB-RULE,(AND,((NETWORK,udp),(DST-PORT,443))),quic"},
      {"MATCH,DIRECT", RA::MATCH, "", "DIRECT", {}, {}, false, false, "MATCH,,DIRECT"},
      {"FOO,bar,DIRECT", RA::DOMAIN, "bar", "DIRECT", {}, {}, false, false, "DOMAIN,bar,DIRECT"},
      {"domain,bar,DIRECT", RA::DOMAIN, "bar", "DIRECT", {}, {}, false, false, "DOMAIN,bar,DIRECT"},
      {" DOMAIN,x.com,DIRECT", RA::DOMAIN, "x.com", "DIRECT", {}, {}, false, false, "DOMAIN,x.com,DIRECT"},
      // An option word in the payload is the payload.
      {"DOMAIN-KEYWORD,src,DIRECT", RA::DOMAIN_KEYWORD, "src", "DIRECT", {}, {}, false, false,
       "DOMAIN-KEYWORD,src,DIRECT"},
      {"GEOIP,no-resolve,Proxy,no-resolve", RA::GEOIP, "no-resolve", "Proxy", {}, {}, true, false,
       "GEOIP,no-resolve,Proxy,no-resolve"},
      {"PROCESS-NAME,a b.exe,DIRECT", RA::PROCESS_NAME, "a b.exe", "DIRECT", {}, {}, false, false,
       "PROCESS-NAME,a b.exe,DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parseRuleText(c.line);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Comparing the whole record also catches a field that was filled by mistake, such as a
    // RULE-SET name stored in content as well as in the provider.
    EXPECT_EQ(*r, (ParsedRule{.ruleAction = c.action, .content = c.content, .ruleTarget = c.target,
                              .ruleProvider = c.provider, .subRule = c.subRule,
                              .noResolve = c.noResolve, .src = c.src}));
    EXPECT_EQ(r->format(), c.formatted);
  }
  // A type with no further parts, an empty line and lines made of option words alone must give an
  // error and not a rule with empty fields.
  for (const char* bad : {"DOMAIN", "", "src,no-resolve", "no-resolve"})
    EXPECT_FALSE(parseRuleText(bad).ok()) << bad;
}

TEST(RuleLines, OptionsOnlyForAddressTypes) {
  // Walking the whole enumeration means a newly added type is expected to reject the option until
  // it is listed here.
  for (auto a : enumValues<RuleAction>()) {
    bool expected = a == RuleAction::GEOIP || a == RuleAction::IP_ASN || a == RuleAction::SRC_IP_ASN ||
                    a == RuleAction::IP_CIDR || a == RuleAction::IP_CIDR6 ||
                    a == RuleAction::IP_SUFFIX || a == RuleAction::RULE_SET;
    EXPECT_EQ(supportsNoResolve(a), expected) << enumText(a);
  }
}

TEST(ProfileJson, ReadsWritesAndLabels) {
  // The interval is in microseconds: 86400000000 / 3600000000 = 24 hours. The label is blank and
  // autoUpdate and url are absent on purpose, as the checks below rely on the fallbacks.
  auto p = fromJson<Profile>(js(R"({"id": 42, "label": "  ", "autoUpdateDuration": 86400000000,
      "lastUpdateDate": "2025-03-07T09:05:02.041", "unfoldSet": ["a", "a", "b"],
      "subscriptionInfo": {"upload": 1, "total": 9}, "selectedMap": {"G": "A"},
      "overwriteType": "script", "scriptId": 7})"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->autoUpdateDuration, std::chrono::hours(24));
  // A label of blanks counts as none, so the id 42 is shown; a label with content is shown
  // trimmed, as " Home " is further down.
  EXPECT_EQ(p->displayLabel(), "42");
  EXPECT_EQ(p->unfoldSet.size(), 2u);
  // The text has no zone suffix and is read as local time; .041 is 41 milliseconds.
  EXPECT_EQ(p->lastUpdateDate, DateTime::local(2025, 3, 7, 9, 5, 2, 41));
  EXPECT_EQ(p->subscriptionInfo, (SubscriptionInfo{.upload = 1, .total = 9}));
  EXPECT_EQ(p->overwriteType, OverwriteType::script);
  EXPECT_TRUE(p->autoUpdate);
  // The type is derived from the url: file while there is none, url once one is set.
  EXPECT_EQ(p->type(), ProfileType::file);
  EXPECT_EQ(p->with(&Profile::label, " Home ").displayLabel(), "Home");
  EXPECT_EQ(p->with(&Profile::url, "https://sub").type(), ProfileType::url);

  auto obj = toJson(*p).as_object();
  // The input has 9 keys and the output 13, so fields that were not given are written too.
  EXPECT_EQ(obj.size(), 13u);
  EXPECT_EQ(obj.at("autoUpdateDuration"), 86400000000);
  EXPECT_EQ(obj.at("lastUpdateDate"), "2025-03-07T09:05:02.041");
  EXPECT_EQ(fromJson<Profile>(obj).value(), *p);

  // Only a missing key may fall back to a default, and not for the id or the interval; a key with
  // the wrong type, like a numeric label, fails the read.
  EXPECT_FALSE(fromJson<Profile>(js(R"({"autoUpdateDuration": 1})")).ok());  // no id
  EXPECT_FALSE(fromJson<Profile>(js(R"({"id": 1})")).ok());                  // no interval
  EXPECT_FALSE(fromJson<Profile>(js(R"({"id": 1, "autoUpdateDuration": 1, "label": 3})")).ok());
}

TEST(RuleJson, RequiredKeysAndTextOrder) {
  auto r = fromJson<Rule>(js(R"({"id": 5, "value": "MATCH,DIRECT", "order": "a0"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Rule{.id = 5, .value = "MATCH,DIRECT", .order = "a0"}));
  // Comparing text and not parsed JSON fixes the key order as well.
  EXPECT_EQ(toJsonText(*r), R"({"id":5,"value":"MATCH,DIRECT","order":"a0"})");
  EXPECT_FALSE(fromJson<Rule>(js(R"({"id": 5})")).ok());
  // The order is a text key such as "a0", so a number is refused and not converted.
  EXPECT_FALSE(fromJson<Rule>(js(R"({"id": 5, "value": "x", "order": 1})")).ok());
  // A UTC time is written with milliseconds and a closing Z, unlike the local time of a profile.
  EXPECT_EQ(toJsonText(Script{.id = 1, .label = "s", .lastUpdateTime = DateTime::utcTime(2025, 1, 2)}),
            R"({"id":1,"label":"s","lastUpdateTime":"2025-01-02T00:00:00.000Z"})");
}

TEST(LandingProxyJson, LenientReader) {
  struct Case {
    const char* json;
    LandingProxy expected;
  };
  // Nothing here fails the read. A numeric id becomes "3", the text "1080" becomes a port and true
  // becomes "true", while "HTTP", "ten", 1080.5 and null leave the field at its default.
  const Case cases[] = {
      {R"({"id": 3, "type": "http", "server": "h", "port": 1080})",
       {.id = "3", .type = LandingProxyType::http, .server = "h", .port = 1080}},
      {R"({"id": "a", "type": "HTTP", "port": "1080"})", {.id = "a", .port = 1080}},
      {R"({"id": "a", "port": "ten", "name": true})", {.id = "a", .name = "true"}},
      {R"({"id": "a", "port": 1080.5, "type": null})", {.id = "a"}},
      {R"({"username": "me", "password": "pw"})", {.username = "me", .password = "pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto l = fromJson<LandingProxy>(js(c.json));
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l, c.expected);
  }
  LandingProxy l{.id = "1", .type = LandingProxyType::http, .port = 8080, .password = "pw"};
  // The password is written only on request with kWithSecrets; otherwise its key stays and holds
  // an empty text, so the object keeps its shape.
  EXPECT_EQ(toJsonText(l, kWithSecrets),
            R"({"id":"1","name":"","type":"http","server":"","port":8080,"username":"","password":"pw"})");
  EXPECT_EQ(toJson(l).as_object().at("password"), "");
}

TEST(SetupStateTest, NeedsSetup) {
  SetupState base{.profileId = 1, .profileLastUpdateDate = 100};
  Script s1{.id = 1, .label = "a"}, s2{.id = 2, .label = "b"};
  Rule r1{.id = 1, .value = "MATCH,DIRECT"};
  Dns otherDns = Dns{}.with(&Dns::ipv6, true);
  // Takes the state by value, so base itself is left unmarked for the other rows.
  const auto inUse = [](SetupState s) {
    s.appDnsInUse = true;
    return s;
  };
  struct Case {
    const char* name;
    std::optional<SetupState> previous;
    SetupState next;
    bool expected;
  };
  // A script counts only in script mode and added rules only in standard mode, so switching the
  // mode with neither present changes nothing. The DNS block counts while the override is on, or
  // when the previous state has appDnsInUse set. The flag on the new state is not consulted, and a
  // difference in the flag alone gives false.
  const Case cases[] = {
      {"first set-up", std::nullopt, base, false},
      {"same", base, base, false},
      {"other profile", base, base.with(&SetupState::profileId, 2), true},
      {"profile rewritten", base, base.with(&SetupState::profileLastUpdateDate, 101), true},
      {"script changed in standard mode", base.with(&SetupState::script, s1),
       base.with(&SetupState::script, s2), false},
      {"rules changed in standard mode", base, base.with(&SetupState::addedRules, std::vector{r1}), true},
      {"script changed in script mode",
       base.with(&SetupState::overwriteType, OverwriteType::script).with(&SetupState::script, s1),
       base.with(&SetupState::overwriteType, OverwriteType::script).with(&SetupState::script, s2), true},
      {"rules changed in script mode", base.with(&SetupState::overwriteType, OverwriteType::script),
       base.with(&SetupState::overwriteType, OverwriteType::script)
           .with(&SetupState::addedRules, std::vector{r1}),
       false},
      {"mode changed only", base, base.with(&SetupState::overwriteType, OverwriteType::script), false},
      {"mode and script changed", base,
       base.with(&SetupState::overwriteType, OverwriteType::script).with(&SetupState::script, s1), true},
      {"dns changed, override on", base.with(&SetupState::overrideDns, true),
       base.with(&SetupState::overrideDns, true).with(&SetupState::dns, otherDns), true},
      {"dns changed, override off", base, base.with(&SetupState::dns, otherDns), false},
      {"override switched", base, base.with(&SetupState::overrideDns, true), true},
      // A profile without its own DNS runs on the app's block even with the override off.
      {"dns changed, override off, the profile has none", inUse(base), base.with(&SetupState::dns, otherDns), true},
      {"dns same, override off, the profile has none", inUse(base), base, false},
      {"dns changed, override off, the new state not yet built", base, inUse(base.with(&SetupState::dns, otherDns)),
       false},
      {"other profile, the last one had no dns", inUse(base), base.with(&SetupState::profileId, 2), true},
  };
  // The call is made on the new state with the previous one as argument; swapping them would break
  // the rows where only one side carries appDnsInUse.
  for (const auto& c : cases) EXPECT_EQ(c.next.needsSetup(c.previous), c.expected) << c.name;
}

TEST(FirstNonBlank, PicksTheFirstTextWithContent) {
  EXPECT_EQ(firstNonBlank(std::string(" ua "), {"b"}), "ua");
  // The tab and newline, the empty text and the two spaces are passed over in turn, and " b " is
  // returned trimmed as "b".
  EXPECT_EQ(firstNonBlank(std::string("\t\n"), {"", "  ", " b "}), "b");
  EXPECT_EQ(firstNonBlank(std::nullopt, {}), "");
  // The ideographic space and the no-break space count as blanks too, so trimming must go beyond
  // ASCII.
  EXPECT_EQ(firstNonBlank(std::string("\u3000x\u00a0"), {}), "x");
}

}  // namespace
}  // namespace tarvix::foundation
