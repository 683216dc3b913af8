// The landing proxy: its stored settings, the entry group, the masked
// server, the rule rewrite (logic rules included) as tables, and a chain
// through real peers: the subscription's microsocks node as the entry,
// then a microsocks exit with a password or a tinyproxy exit with
// BasicAuth, in front of nginx.
#include "profiles/landing.hpp"

#include "foundation/json.hpp"
#include "profiles/config_prepare.hpp"
#include "profiles_testing.hpp"
#include "testing/nginx.hpp"
#include "testing/proxy_peers.hpp"

#include <boost/json.hpp>

#include <cstdio>

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;
namespace bj = boost::json;

f::LandingProxy exitProxy(std::string id, f::LandingProxyType type, std::string server, std::int64_t port,
                          std::string user = "", std::string password = "") {
  f::LandingProxy p;
  p.id = std::move(id);
  p.type = type;
  p.server = std::move(server);
  p.port = port;
  p.username = std::move(user);
  p.password = f::Secret(std::move(password));
  return p;
}

LandingLog toLog(f::AppLogger& logger) {
  return [&logger](f::AppLogLevel level, std::string_view text) { logger.write(level, text); };
}

TEST(Landing, RuleRewrites) {
  struct Case {
    std::string rule;
    std::optional<std::string> out;
  };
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
  EXPECT_EQ(findEntryGroupName(cfg(R"({"rules":["MATCH,Proxies"],"proxy-groups":[{"name":"A","type":"select"}]})")),
            "Proxies");
  EXPECT_EQ(findEntryGroupName(cfg(
                R"({"rules":["MATCH,DIRECT"],"proxy-groups":[{"name":"U","type":"url-test"},{"name":"S","type":"select"}]})")),
            "S");
  EXPECT_EQ(findEntryGroupName(cfg(R"({"proxy-groups":[{"name":""},{"name":"U","type":"url-test"}]})")), "U");
  EXPECT_EQ(findEntryGroupName(cfg(R"({"proxies":[]})")), std::nullopt);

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
  saveLandingSettings(s, store);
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

  ASSERT_TRUE(store.write(kLandingSettingsKey, f::Secret(R"({"enabled":true,"activeId":"x","list":[{"type":"HTTP","port":"81"}]})")));
  LandingSettings upper;
  loadLandingSettings(upper, store);
  ASSERT_EQ(upper.list.size(), 1u);
  EXPECT_EQ(upper.list[0].type, f::LandingProxyType::socks5);
  EXPECT_EQ(upper.list[0].port, 81);

  krav::testsupport::TempDir dir{"tarvix-landing"};
  f::AppLogger logger([&]() -> krav::Result<std::string> { return dir.path().string(); });
  bj::object cfg = bj::parse(R"({"proxies":[{"name":"n1","type":"socks5"}],
    "proxy-groups":[{"name":"Proxies","type":"select","proxies":["n1"]}],
    "rules":["IP-CIDR,10.0.0.0/8,Proxies,no-resolve","MATCH,Proxies"]})").as_object();
  injectLandingProxy(cfg, read, store, toLog(logger));
  injectLandingProxy(cfg, read, store, toLog(logger));  // twice: still one
  const auto& proxies = cfg.at("proxies").as_array();
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies[1].at("dialer-proxy").as_string(), "Proxies");
  EXPECT_EQ(proxies[1].at("username"), "alice");
  EXPECT_EQ(cfg.at("rules").as_array()[0], "IP-CIDR,10.0.0.0/8,🛬 Landing,no-resolve");
  // The second pass finds no rule aimed at the group any more.
  logger.flush().wait();
  auto lines = logger.readLogLines().value_or(std::vector<std::string>{});
  ASSERT_GE(lines.size(), 1u);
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
  EXPECT_EQ(added.at("dialer-proxy"), "G");
}

// Curl through the core's mixed port.
std::string curlThrough(int mixedPort, const std::string& url) {
  return curl("-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + url);
}

class LandingChain : public ProfilesWorld {};

TEST_F(LandingChain, TrafficLeavesThroughTheEntryAndTheExit) {
  krav::testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  krav::testsupport::WriteFile(nginx.Www() / "hello.txt", "hello through the chain\n");
  krav::testsupport::ProxyPeer entry, socksExit, httpExit;
  ASSERT_TRUE(entry.RunMicrosocks());
  ASSERT_TRUE(socksExit.RunMicrosocks("alice", "s0cksPass"));
  ASSERT_TRUE(httpExit.RunTinyproxy("BasicAuth alice h77pPass\n"));
  startCore();

  const std::string profilesDir = (fs::path(home()) / "profiles").string();
  const std::string doc = "proxies:\n  - {name: node, type: socks5, server: 127.0.0.1, port: " +
                          std::to_string(entry.port) +
                          "}\nproxy-groups:\n  - {name: Proxies, type: select, proxies: [node]}\n"
                          "rules:\n  - MATCH,Proxies\n"
                          // The target is an address: no name servers, no geo data needed.
                          "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n";
  ASSERT_TRUE(writeFileAtomically(profilesDir + "/7.yaml", *codec->encode(doc)));
  const int mixedPort = krav::testsupport::FreeLoopbackPort();

  struct Exit {
    f::LandingProxy proxy;
    krav::testsupport::ProxyPeer* peer;
    std::string password;
  };
  const Exit exits[] = {
      {exitProxy("s", f::LandingProxyType::socks5, "127.0.0.1", socksExit.port, "alice", "s0cksPass"), &socksExit,
       "s0cksPass"},
      {exitProxy("h", f::LandingProxyType::http, "127.0.0.1", httpExit.port, "alice", "h77pPass"), &httpExit,
       "h77pPass"},
  };
  bool listening = false;
  for (const auto& e : exits) {
    SCOPED_TRACE(e.proxy.id);
    state::MemorySecretStore store;
    LandingSettings settings{.enabled = true, .activeId = e.proxy.id, .list = {e.proxy}};
    saveLandingSettings(settings, store);
    LandingSettings fresh;
    f::VortaConfig patch;
    patch.mixedPort = mixedPort;
    f::SetupState setup;
    setup.profileId = 7;
    PrepareInputs in{h.container, *controller, profilesDir, "ua", {}, {}};
    auto built = h.run(prepareRealProfile(in, patch, setup));
    ASSERT_TRUE(built && *built);
    bj::object cfg = **built;
    injectLandingProxy(cfg, fresh, store, toLog(h.logger));
    auto yaml = h.run(encodeYamlAsync(h.container.scheduler(), bj::value(cfg)));
    const std::string configPath = (fs::path(home()) / "config.yaml").string();
    ASSERT_TRUE(writeFileAtomically(configPath, *codec->encode(*yaml)));
    auto setupReply = h.run(controller->setupConfig(f::SetupParams{}));
    ASSERT_TRUE(setupReply && *setupReply);
    ASSERT_EQ(**setupReply, "") << *yaml;
    if (!listening) {
      auto started = h.run(controller->startListener());
      ASSERT_TRUE(started && *started && **started);
      listening = true;
    }
    const std::string marker = "hello-" + e.proxy.id + ".txt";
    krav::testsupport::WriteFile(nginx.Www() / marker, "hello through the chain\n");
    EXPECT_EQ(curlThrough(mixedPort, nginx.Url(marker)), "hello through the chain\n");
    EXPECT_EQ(nginx.Hits(marker, 1), 1);
    // The entry carried the way to the exit; the exit reached nginx.
    const std::string exitPort = std::to_string(e.peer->port), nginxPort = std::to_string(nginx.Port());
    ASSERT_TRUE(h.pumpUntil([&] { return entry.Log().find(exitPort) != std::string::npos; }, 5s)) << entry.Log();
    ASSERT_TRUE(h.pumpUntil([&] { return e.peer->Log().find(nginxPort) != std::string::npos; }, 5s))
        << e.peer->Log();
    EXPECT_EQ(h.logText().find(e.password), std::string::npos);
    for (const auto& l : h.appLogs) EXPECT_EQ(l.find(e.password), std::string::npos);
  }
  EXPECT_TRUE(h.logHas("[landing] 已注入 type=http server=127.0.*.* 入口组=Proxies 改写规则=1 条")) << h.logText();
}

}  // namespace
}  // namespace tarvix::profiles
