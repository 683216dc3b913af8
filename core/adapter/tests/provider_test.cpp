// Proxy providers: subscription information, the content parser with its
// filters and overrides, provider settings, and the provider kinds over
// real files in a temporary home directory.
#include "adapter/provider/parser.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/provider/subscription_info.hpp"
#include "adapter/tests/provider_fakes.hpp"
#include "common/path.hpp"
#include "common/structure/yaml.hpp"
#include "common/utils/hash.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/log.hpp"
#include "testing/peer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace krav::adapter::provider {
namespace {

using namespace krav::testsupport;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Subscription information

TEST(SubscriptionInfo, HeaderTable) {
  struct Case {
    std::string header;
    SubscriptionInfo want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}, false},
      {"UpLoad = 10;DOWNLOAD=20 ; Total=30;Expire=40", {10, 20, 30, 40}, false},
      {"total=1.5e10", {0, 0, 15000000000, 0}, false},
      {"upload=12.9;download=-1", {12, -1, 0, 0}, false},
      {"upload=5;upload=;download=x", {5, 0, 0, 0}, true},
      {"upload;other=7;download=3", {0, 3, 0, 0}, false},
      {"", {0, 0, 0, 0}, false},
      // Out of range: clamped; NaN is no number.
      {"total=1e300;expire=-1e300", {0, 0, INT64_MAX, INT64_MIN}, false},
      {"total=99999999999999999999", {0, 0, INT64_MAX, 0}, false},
      {"total=inf;upload=nan", {0, 0, INT64_MAX, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    LogCapture logs;
    EXPECT_EQ(NewSubscriptionInfo(c.header), c.want);
    EXPECT_EQ(logs.Has("[Provider] get subscription-userinfo: failed to parse value '"), c.warns);
  }
}

TEST(SubscriptionInfo, JSONKeysAreCapitalised) {
  SubscriptionInfo info{1, 2, 3, 4};
  EXPECT_EQ(boost::json::serialize(info.ToJSON()), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
}

// ---------------------------------------------------------------------------
// The content parser

struct Built {
  std::shared_ptr<TestCounters> counters = std::make_shared<TestCounters>();
  std::shared_ptr<std::vector<structure::Map>> maps = std::make_shared<std::vector<structure::Map>>();

  ProxyBuilder Builder() const {
    auto c = counters;
    auto seen = maps;
    return [c, seen](const structure::Map& m, const std::string&) -> Result<ProxyPtr> {
      if (m.Find("broken")) return errorf("broken proxy");
      seen->push_back(m);
      return ProxyPtr(std::make_shared<FakeProxy>(m.Find("name")->AsString(), c, 0ms));
    };
  }
  std::string Text(size_t i, std::string_view key) const {
    const structure::Value* v = (*maps)[i].Find(key);
    return v && v->IsString() ? v->AsString() : std::string();
  }
};

std::vector<std::string> NamesOf(const ProxyList& list) {
  std::vector<std::string> v;
  for (const auto& p : list) v.push_back(p->Name());
  return v;
}

overrideSchema OverrideFrom(std::string_view yaml) {
  overrideSchema o;
  auto doc = structure::ReadYAML(yaml);
  EXPECT_TRUE(doc.ok());
  EXPECT_FALSE(structure::ProviderDecoder().Decode(*doc, &o));
  return o;
}

const char* kFive = R"(proxies:
  - {name: HK 1, type: ss}
  - {name: JP 1, type: vmess}
  - {name: US 1, type: trojan}
  - {name: HK JP, type: Socks5}
  - {name: HK 1, type: http}
)";

TEST(ProxiesParser, FiltersTable) {
  struct Case {
    std::string name, filter, exclude, excludeType, content;
    std::vector<std::string> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"everything", "", "", "", kFive, {"HK 1", "JP 1", "US 1", "HK JP"}, ""},
      {"first pattern first", "JP`HK", "", "", kFive, {"JP 1", "HK JP", "HK 1"}, ""},
      {"exclude filter", "", "JP", "", kFive, {"HK 1", "US 1"}, ""},
      {"exclude type ignores case", "", "", "VMess|ss", kFive, {"US 1", "HK JP", "HK 1"}, ""},
      {"exclude type drops untyped", "", "", "ss", "proxies:\n  - {name: a}\n  - {name: b, type: http}\n", {"b"}, ""},
      {"no match", "DE", "", "", kFive, {}, "doesn't match any proxy, please check your filter"},
      {"no proxy", "", "", "", "proxies: []\n", {}, "file doesn't have any proxy"},
      {"no proxies key", "", "", "", "other: 1\n", {}, "file must have a `proxies` field"},
      {"empty content", "", "", "", "", {}, "file must have a `proxies` field"},
      {"bad entry fails all", "", "", "", "proxies:\n  - {name: a}\n  - {name: b, broken: true}\n", {},
       "proxy 1 error: broken proxy"},
      {"filtered-out bad entry is never built", "a", "", "", "proxies:\n  - {name: a}\n  - {name: b, broken: true}\n",
       {"a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    ProxiesParserOptions o;
    o.excludeType = c.excludeType;
    o.builder = b.Builder();
    auto parser = NewProxiesParser("p", nullptr, c.filter, c.exclude, o);
    ASSERT_TRUE(parser.ok()) << parser.error().Message();
    auto r = (*parser)->Parse(c.content);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(NamesOf(*r), c.want);
  }
}

TEST(ProxiesParser, BadPatternsFailTheParser) {
  auto a = NewProxiesParser("p", nullptr, "ok`(", "", {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message().rfind("invalid filter regex: ", 0), 0u);
  auto b = NewProxiesParser("p", nullptr, "", "[", {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message().rfind("invalid excludeFilter regex: ", 0), 0u);
}

TEST(ProxiesParser, OverrideOrderAndDialerProxy) {
  Built b;
  ProxiesParserOptions o;
  o.dialerProxy = "provider-dialer";
  o.override = OverrideFrom(R"Y(
udp: true
routing-mark: 7
dialer-proxy: override-dialer
additional-prefix: "[P] "
additional-suffix: " !"
proxy-name:
  - {pattern: "(\\w+)-(\\d+)", target: "$2-${1}"}
  - {pattern: "^1-", target: "one-"}
)Y");
  o.builder = b.Builder();
  auto parser = NewProxiesParser("p", nullptr, "", "", o);
  ASSERT_TRUE(parser.ok()) << parser.error().Message();
  auto r = (*parser)->Parse("proxies:\n  - {name: hk-1, type: ss, udp: false}\n  - {name: hk-1, type: ss}\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(NamesOf(*r), std::vector<std::string>{"[P] one-hk !"});  // the duplicate goes by its own name
  EXPECT_EQ(b.Text(0, "dialer-proxy"), "override-dialer");
  EXPECT_TRUE((*b.maps)[0].Find("udp")->AsBool());
  EXPECT_EQ((*b.maps)[0].Find("routing-mark")->AsInt(), 7);
}

TEST(ProxiesParser, EachProxyIsOverriddenAndBuiltOnce) {
  // The renamed "a" matches the second pattern; it must still be built once
  // and overridden once.
  Built b;
  ProxiesParserOptions o;
  o.override = OverrideFrom("additional-suffix: \" b\"\n");
  o.builder = b.Builder();
  auto parser = NewProxiesParser("p", nullptr, "^a`b", "", o);
  ASSERT_TRUE(parser.ok());
  auto r = (*parser)->Parse("proxies:\n  - {name: a}\n  - {name: x b}\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(NamesOf(*r), (std::vector<std::string>{"a b", "x b b"}));
  EXPECT_EQ(b.maps->size(), 2u);
}

TEST(ProxiesParser, OverriddenNamesNeverCollide) {
  Built b;
  ProxiesParserOptions o;
  o.override = OverrideFrom("proxy-name:\n  - {pattern: \" \", target: \"\"}\n");
  o.builder = b.Builder();
  auto parser = NewProxiesParser("p", nullptr, "", "", o);
  ASSERT_TRUE(parser.ok());
  auto r = (*parser)->Parse(
      "proxies:\n  - {name: 'a b'}\n  - {name: ab}\n  - {name: 'ab-01'}\n  - {name: ' ab'}\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(NamesOf(*r), (std::vector<std::string>{"ab", "ab-01", "ab-01-01", "ab-02"}));
}

TEST(ProxiesParser, ShareLinksPlainAndBase64) {
  const std::string links =
      "socks5://user:s3cretpw@192.0.2.1:1080#A\n"
      "http://192.0.2.2:8080#B\n"
      "trojan://trojanpw@192.0.2.3:443#C\n";
  const std::string b64 = "c29ja3M1Oi8vdXNlcjpzM2NyZXRwd0AxOTIuMC4yLjE6MTA4MCNBCmh0dHA6Ly8xOTIuMC4yLjI6ODA4MCNCCnRy"
                          "b2phbjovL3Ryb2phbnB3QDE5Mi4wLjIuMzo0NDMjQwo=";
  for (const std::string& content : {links, b64}) {
    Built b;
    ProxiesParserOptions o;
    auto inner = b.Builder();
    // The trojan proxy cannot be built here: it is skipped, not fatal.
    o.builder = [inner](const structure::Map& m, const std::string& p) -> Result<ProxyPtr> {
      if (m.Find("type")->AsString() == "trojan") return errorf("trojan with password trojanpw is unusable");
      return inner(m, p);
    };
    LogCapture logs;
    auto parser = NewProxiesParser("subs", nullptr, "", "", o);
    ASSERT_TRUE(parser.ok());
    auto r = (*parser)->Parse(content);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(NamesOf(*r), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(b.Text(0, "type"), "socks5");
    EXPECT_TRUE(logs.Has("[Provider] subs: skipped proxy 2 (trojan://192.0.2.3)"));
    for (const auto& e : logs.Events()) {
      EXPECT_EQ(e.Payload.find("trojanpw"), std::string::npos) << e.Payload;
      EXPECT_EQ(e.Payload.find("s3cretpw"), std::string::npos) << e.Payload;
    }
  }
}

TEST(ProxiesParser, UnreadableEntriesAreSkippedWithoutSecrets) {
  Built b;
  ProxiesParserOptions o;
  o.builder = b.Builder();
  LogCapture logs;
  auto parser = NewProxiesParser("p", nullptr, "", "", o);
  auto r = (*parser)->Parse(
      "proxies:\n  - just text\n  - {type: ss, server: 192.0.2.9, password: hunter2}\n  - {name: ok}\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(NamesOf(*r), std::vector<std::string>{"ok"});
  EXPECT_TRUE(logs.Has("skipped proxy 0: not a mapping"));
  EXPECT_TRUE(logs.Has("skipped proxy 1 (ss://192.0.2.9): no name"));
  for (const auto& e : logs.Events()) EXPECT_EQ(e.Payload.find("hunter2"), std::string::npos);
}

TEST(ProxiesParser, NeitherYAMLNorLinksGivesBothErrors) {
  auto parser = NewProxiesParser("p", nullptr, "", "", {});
  auto r = (*parser)->Parse("password-like-text-that-is-no-link");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "yaml: the content is not a mapping, convert v2ray subscribe error: format invalid");
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(ProxiesParser, AgeArmouredContent) {
  if (!HaveProgram("/usr/bin/age") || !HaveProgram("/usr/bin/age-keygen")) GTEST_SKIP() << "age missing (apt-get install age)";
  TempDir dir("krav-age");
  const std::string keyFile = (dir / "key.txt").string();
  Shell("age-keygen -o " + keyFile + " 2>/dev/null");
  const std::string keyText = ReadFile(keyFile);
  const std::string recipient = Shell("age-keygen -y " + keyFile);
  WriteFile(dir / "plain.yaml", "proxies:\n  - {name: secret-a, type: ss}\n");
  const std::string armoured =
      Shell("age -a -r " + recipient.substr(0, recipient.find('\n')) + " " + (dir / "plain.yaml").string());
  ASSERT_EQ(armoured.rfind(std::string(kAgeArmorBegin), 0), 0u);

  Built b;
  ProxiesParserOptions o;
  o.builder = b.Builder();
  std::string secret;
  if (auto at = keyText.find("AGE-SECRET-KEY-"); at != std::string::npos)
    secret = keyText.substr(at, keyText.find('\n', at) - at);
  o.ageSecretKey = secret;
  // Without a decrypter installed the content cannot be read.
  SetAgeDecrypter({});
  auto none = (*NewProxiesParser("p", nullptr, "", "", o))->Parse(armoured);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("decrypt config error: ", 0), 0u);

  // The age tool stands in for the configuration's decrypter.
  AgeDecrypter age;
  age.ParseIdentity = [](std::string_view key) -> ::krav::Status {
    if (key.rfind("AGE-SECRET-KEY-1", 0) != 0) return errorf("malformed secret key");
    return {};
  };
  age.DecryptBytes = [dir = dir.path()](std::string_view data, std::string_view key) -> Result<std::string> {
    WriteFile(dir / "in.age", data);
    WriteFile(dir / "id.txt", std::string(key) + "\n");
    std::string out = Shell("age -d -i " + (dir / "id.txt").string() + " " + (dir / "in.age").string() + " 2>/dev/null");
    if (out.empty()) return errorf("no identity matched any of the recipients");
    return out;
  };
  SetAgeDecrypter(age);
  auto parser = NewProxiesParser("p", nullptr, "", "", o);
  ASSERT_TRUE(parser.ok());
  auto r = (*parser)->Parse(armoured);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(NamesOf(*r), std::vector<std::string>{"secret-a"});

  o.ageSecretKey = "not-a-key";
  auto bad = NewProxiesParser("p", nullptr, "", "", o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid age-secret-key: malformed secret key");
  SetAgeDecrypter({});
}

// ---------------------------------------------------------------------------
// Provider settings

class HomeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = homePaths().HomeDir();
    homePaths().SetHomeDir(home.path().string());
  }
  void TearDown() override { homePaths().SetHomeDir(saved_); }

  TempDir home{"krav-prov-home"};
  Built built;
  std::string saved_;

  Result<ProxyProviderPtr> Parse(std::string_view yaml) {
    auto doc = structure::ReadYAML(yaml);
    EXPECT_TRUE(doc.ok());
    return ParseProxyProvider("prov", doc->AsMap(), nullptr, built.Builder());
  }
};

TEST_F(HomeDir, SettingsErrors) {
  struct Case {
    std::string yaml, err;
  };
  const std::vector<Case> cases = {
      {"type: HTTP\nurl: http://127.0.0.1/x\n", "unsupport vehicle type: HTTP"},
      {"url: http://127.0.0.1/x\n", "'' has unset fields: type"},
      {"type: file\npath: /etc/passwd\n", "path is not subpath of home directory or SAFE_PATHS"},
      {"type: http\nurl: http://127.0.0.1/x\npath: ../outside.yaml\n",
       "path is not subpath of home directory or SAFE_PATHS"},
      {"type: inline\npayload: []\n", "file doesn't have any proxy"},
      {"type: inline\nhealth-check: {url: http://x/}\npayload: [{name: a}]\n", "has unset fields: enable"},
      {"type: inline\nhealth-check: {enable: true, expected-status: 'x'}\npayload: [{name: a}]\n", "invalid range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = Parse(c.yaml);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
  }
  auto r = Parse("type: HTTP\nurl: http://127.0.0.1/x\n");
  EXPECT_TRUE(r.error().Is(ErrUnsupportVehicleType()));
}

TEST_F(HomeDir, HealthCheckSettings) {
  auto off = Parse("type: inline\nhealth-check: {enable: false, url: http://t/}\npayload: [{name: a}]\n");
  ASSERT_TRUE(off.ok()) << off.error().Message();
  auto* inl = dynamic_cast<InlineProvider*>(off->get());
  ASSERT_NE(inl, nullptr);
  EXPECT_EQ(inl->HealthCheckURL(), "http://t/");
  EXPECT_FALSE(inl->healthCheck()->Auto());
  EXPECT_TRUE(inl->healthCheck()->lazy());

  auto on = Parse("type: inline\nhealth-check: {enable: true, url: http://t/, lazy: false, timeout: 300, "
                  "expected-status: 200/204}\npayload: [{name: a}]\n");
  ASSERT_TRUE(on.ok()) << on.error().Message();
  auto* hc = dynamic_cast<InlineProvider*>(on->get())->healthCheck().get();
  EXPECT_EQ(hc->interval(), std::chrono::seconds(300));
  EXPECT_FALSE(hc->lazy());
  EXPECT_EQ(hc->timeout(), 300ms);
  EXPECT_EQ(hc->expectedStatus().String(), "200/204");
}

TEST_F(HomeDir, HTTPProviderPathIsTheDigestOfTheURL) {
  const std::string url = "http://127.0.0.1:9/sub?token=abc";
  auto r = Parse("type: http\nurl: '" + url + "'\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto* set = dynamic_cast<ProxySetProvider*>(r->get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Vehicle()->Path(), (home.path() / "proxies" / utils::MakeHash(url).String()).string());
  EXPECT_EQ(set->VehicleType(), VehicleType::HTTP);
  EXPECT_EQ(set->Type(), ProviderType::Proxy);
}

// ---------------------------------------------------------------------------
// Provider kinds

boost::json::object JSONOf(const ProxyProvider& p) { return boost::json::parse(p.MarshalJSON()).as_object(); }

TEST_F(HomeDir, CompatibleProvider) {
  auto empty = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "provider need one proxy at least");
  auto list = FakeProxies({"a", "b"}, built.counters);
  auto p = NewCompatibleProvider("g", list, NewHealthCheck(list, "http://t/", 0, 0, true, {}));
  ASSERT_TRUE(p.ok());
  auto j = JSONOf(**p);
  EXPECT_EQ(j["updatedAt"].as_string(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("subscriptionInfo"));
  EXPECT_EQ(j["vehicleType"].as_string(), "Compatible");
  EXPECT_EQ(j["type"].as_string(), "Proxy");
  EXPECT_EQ(j["expectedStatus"].as_string(), "*");
  EXPECT_EQ(j["proxies"].as_array().size(), 2u);
  EXPECT_EQ((*p)->Count(), 2u);
  EXPECT_TRUE(Await((*p)->Update()).ok());
}

TEST_F(HomeDir, InlineUpdateRenewsOnlyTheTime) {
  auto r = Parse("type: inline\npayload: [{name: a}, {name: b}]\n");
  ASSERT_TRUE(r.ok());
  auto before = JSONOf(**r);
  std::this_thread::sleep_for(2ms);  // a later clock reading, not a synchronisation
  ASSERT_TRUE(Await((*r)->Update()).ok());
  auto after = JSONOf(**r);
  EXPECT_NE(before["updatedAt"], after["updatedAt"]);
  before.erase("updatedAt");
  after.erase("updatedAt");
  EXPECT_EQ(before, after);
  EXPECT_EQ((*r)->Version(), 0u);
  EXPECT_EQ((*r)->VehicleType(), VehicleType::Inline);
}

template <class Pred>
bool PollUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST_F(HomeDir, FileProviderPayloadThenContentThenReload) {
  WriteFile(home.path() / "list.yaml", "proxies:\n  - {name: f1}\n");
  auto r = Parse("type: file\npath: list.yaml\npayload: [{name: p1}]\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ProxyProviderPtr p = *r;
  EXPECT_EQ(NamesOf(p->Proxies()), std::vector<std::string>{"p1"});
  EXPECT_EQ(p->Version(), 0u);
  ASSERT_TRUE(Await(p->Initial()).ok());
  EXPECT_EQ(NamesOf(p->Proxies()), std::vector<std::string>{"f1"});
  EXPECT_EQ(p->Version(), 1u);
  ASSERT_TRUE(Await(p->Update()).ok());  // unchanged
  EXPECT_EQ(p->Version(), 1u);

  WriteFile(home.path() / "list.yaml", "proxies:\n  - {name: f2}\n  - {name: f3}\n");
  ASSERT_TRUE(PollUntil([&] { return p->Version() == 2u; }));
  EXPECT_EQ(NamesOf(p->Proxies()), (std::vector<std::string>{"f2", "f3"}));

  // Content that does not parse leaves the list as it was.
  auto* set = dynamic_cast<ProxySetProvider*>(p.get());
  EXPECT_FALSE(Await(set->SideUpdate("proxies: []\n")).ok());
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(p->Close().ok());
}

}  // namespace
}  // namespace krav::adapter::provider
