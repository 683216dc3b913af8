// The landing proxy: its stored settings, the entry group, the masked
// server, the rule rewrite (logic rules included) as tables.
#include "landing_testing.hpp"

#include <boost/json.hpp>

#include <cstdio>

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;
namespace bj = boost::json;

// No value in out means that the rule is not aimed at the group and is left alone; it is not an
// error.
TEST(Landing, RuleRewrites) {
  struct Case {
    std::string rule;
    std::optional<std::string> out;
  };
  // The target is the last field, or the one before a closing no-resolve, and blanks around it are
  // ignored. In "DOMAIN,Proxies" the name is what the rule matches, not its target. For logic
  // rules the commas within the brackets do not count, so a Proxies inside them stays, and a rule
  // with unbalanced brackets is not touched.
  const Case cases[] = {
      {"MATCH,Proxies", "MATCH,🛬 Landing"},
      {"MATCH, Proxies ", "MATCH,🛬 Landing"},
      {"IP-CIDR,10.0.0.0/8,Proxies,no-resolve", "IP-CIDR,10.0.0.0/8,🛬 Landing,no-resolve"},
      {"DOMAIN,a.example,Other", std::nullopt},
      {"DOMAIN,Proxies", std::nullopt},
      {"AND,((DOMAIN,a.example),(NETWORK,TCP)),Proxies", "AND,((DOMAIN,a.example),(NETWORK,TCP)),🛬 Landing"},
      {"OR,((DOMAIN,Proxies),(DST-PORT,443)),DIRECT", std::nullopt},
      {"NOT,((DOMAIN,a.example)),Proxies,no-resolve", "NOT,((DOMAIN,a.example)),🛬 Landing,no-resolve"},
      {"AND,((DOMAIN,a.example)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retargetRule(c.rule, "Proxies", kLandingProxyName), c.out) << c.rule;
}

TEST(Landing, EntryGroupsAndMasks) {
  auto cfg = [](const char* text) { return bj::parse(text).as_object(); };
  // The target of MATCH comes first, even if no group of that name is listed. If it is DIRECT, the
  // first select group is taken; with no such group, the first one that has a name.
  EXPECT_EQ(findEntryGroupName(cfg(R"({"rules":["MATCH,Proxies"],"proxy-groups":[{"name":"A","type":"select"}]})")),
            "Proxies");
  EXPECT_EQ(findEntryGroupName(cfg(
                R"({"rules":["MATCH,DIRECT"],"proxy-groups":[{"name":"U","type":"url-test"},{"name":"S","type":"select"}]})")),
            "S");
  EXPECT_EQ(findEntryGroupName(cfg(R"({"proxy-groups":[{"name":""},{"name":"U","type":"url-test"}]})")), "U");
  EXPECT_EQ(findEntryGroupName(cfg(R"({"proxies":[]})")), std::nullopt);

  // An IPv4 address keeps two parts and a longer host name its last two labels. A name without
  // dots keeps four characters, unless that would show all of it, as with "abcd".
  EXPECT_EQ(maskServerAddress("203.0.113.7"), "203.0.*.*");
  EXPECT_EQ(maskServerAddress("exit.proxy.example.com"), "*.example.com");
  EXPECT_EQ(maskServerAddress("abcd"), "***");
  EXPECT_EQ(maskServerAddress("localhost"), "loca***");
}

TEST(Landing, SettingsAndInjection) {
  state::MemorySecretStore store;
  LandingSettings s;
  s.enabled = true;
  s.activeId = "b";
  s.list = {exitProxy("a", f::LandingProxyType::http, " ", 8080),
            exitProxy("b", f::LandingProxyType::socks5, "203.0.113.7", 1080, "alice", "s3cret")};
  (void)saveLandingSettings(s, store);
  auto stored = store.read(kLandingSettingsKey);
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->reveal().find("s3cret"), std::string::npos);  // only in the protected store

  LandingSettings read;
  loadLandingSettings(read, store);
  ASSERT_TRUE(read.loaded);
  EXPECT_TRUE(read.enabled);
  ASSERT_EQ(read.list.size(), 2u);
  EXPECT_EQ(read.list[1].password.reveal(), "s3cret");
  ASSERT_TRUE(activeLandingProxy(read));
  read.activeId = "a";  // blank server: not usable
  EXPECT_FALSE(activeLandingProxy(read));
  read.activeId = "b";

  // Tolerant reading: the upper-case "HTTP" is not recognised and falls back to socks5, the port
  // is accepted as a text, and an entry without id or server is still kept.
  ASSERT_TRUE(store.write(kLandingSettingsKey, f::Secret(R"({"enabled":true,"activeId":"x","list":[{"type":"HTTP","port":"81"}]})")));
  LandingSettings upper;
  loadLandingSettings(upper, store);
  ASSERT_EQ(upper.list.size(), 1u);
  EXPECT_EQ(upper.list[0].type, f::LandingProxyType::socks5);
  EXPECT_EQ(upper.list[0].port, 81);

  // Declared before the logger, so the folder is removed only after the logger is gone.
  krav::testsupport::TempDir dir{"tarvix-landing"};
  f::AppLogger logger([&]() -> krav::Result<std::string> { return dir.path().string(); });
  bj::object cfg = bj::parse(R"({"proxies":[{"name":"n1","type":"socks5"}],
    "proxy-groups":[{"name":"Proxies","type":"select","proxies":["n1"]}],
    "rules":["IP-CIDR,10.0.0.0/8,Proxies,no-resolve","MATCH,Proxies"]})").as_object();
  // The settings in read are already loaded, so they are used as they are. The store was
  // overwritten above and knows nothing of alice, who still appears in the result.
  injectLandingProxy(cfg, read, store, toLog(logger));
  injectLandingProxy(cfg, read, store, toLog(logger));  // twice: still one
  const auto& proxies = cfg.at("proxies").as_array();
  ASSERT_EQ(proxies.size(), 2u);
  // The landing proxy is dialled through the entry group, which is what makes the two a chain.
  EXPECT_EQ(proxies[1].at("dialer-proxy").as_string(), "Proxies");
  EXPECT_EQ(proxies[1].at("username"), "alice");
  EXPECT_EQ(cfg.at("rules").as_array()[0], "IP-CIDR,10.0.0.0/8,🛬 Landing,no-resolve");
  // The second pass finds no rule aimed at the group any more.
  logger.flush().wait();
  auto lines = logger.readLogLines().value_or(std::vector<std::string>{});
  ASSERT_GE(lines.size(), 1u);
  // Both rules pointed at Proxies, so the count is 2, and the line holds the masked address only.
  EXPECT_NE(lines[0].find("[landing] 已注入 type=socks5 server=203.0.*.* 入口组=Proxies 改写规则=2 条"),
            std::string::npos)
      << lines[0];
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos);

  // No user name and password: neither key.
  read.list[1] = exitProxy("b", f::LandingProxyType::http, "h.example", 3128);
  bj::object plain = bj::parse(R"({"proxies":[],"rules":["MATCH,DIRECT"],
    "proxy-groups":[{"name":"G","type":"select"}]})").as_object();
  injectLandingProxy(plain, read, store, toLog(logger));
  const auto& added = plain.at("proxies").as_array().at(0).as_object();
  EXPECT_FALSE(added.contains("username"));
  EXPECT_FALSE(added.contains("password"));
  // MATCH goes to DIRECT here, so the select group G becomes the entry.
  EXPECT_EQ(added.at("dialer-proxy"), "G");
}

}  // namespace
}  // namespace tarvix::profiles
