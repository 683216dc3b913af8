// The landing proxy as a chain through real peers: the subscription's
// microsocks node as the entry, then a microsocks exit with a password or a
// tinyproxy exit with BasicAuth, in front of nginx.
#include "landing_testing.hpp"
#include "testing/nginx.hpp"
#include "testing/proxy_peers.hpp"

#include <boost/json.hpp>

#include <cstdio>

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;
namespace bj = boost::json;

// Curl through the core's mixed port.
std::string curlThrough(int mixedPort, const std::string& url) {
  return curl("-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + url);
}

class LandingChain : public ProfilesWorld {};

// For each exit the profile is built, the landing proxy injected, the result loaded into the core
// and a page fetched; the logs of the peers then show which way the request took.
TEST_F(LandingChain, TrafficLeavesThroughTheEntryAndTheExit) {
  krav::testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  krav::testsupport::WriteFile(nginx.Www() / "hello.txt", "hello through the chain\n");
  // The entry is open, while both exits ask for a name and password, so a page that arrives
  // through them also proves that the credentials were sent.
  krav::testsupport::ProxyPeer entry, socksExit, httpExit;
  ASSERT_TRUE(entry.RunMicrosocks());
  ASSERT_TRUE(socksExit.RunMicrosocks("alice", "s0cksPass"));
  ASSERT_TRUE(httpExit.RunTinyproxy("BasicAuth alice h77pPass\n"));
  startCore();

  const std::string profilesDir = (fs::path(home()) / "profiles").string();
  // The entry peer is the only node of the group, and MATCH,Proxies is the only rule; the
  // injection is expected to rewrite that one rule.
  const std::string doc = "proxies:\n  - {name: node, type: socks5, server: 127.0.0.1, port: " +
                          std::to_string(entry.port) +
                          "}\nproxy-groups:\n  - {name: Proxies, type: select, proxies: [node]}\n"
                          "rules:\n  - MATCH,Proxies\n"
                          // The target is an address: no name servers, no geo data needed.
                          "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n";
  // The number in the name has to equal setup.profileId below.
  ASSERT_TRUE(writeFileAtomically(profilesDir + "/7.yaml", *codec->encode(doc)));
  // Chosen once for both exits, because the listener is started once and goes on with the same
  // port.
  const int mixedPort = krav::testsupport::FreeLoopbackPort();

  struct Exit {
    f::LandingProxy proxy;
    // Not owned; the peers are declared before this table and outlive it.
    krav::testsupport::ProxyPeer* peer;
    std::string password;
  };
  const Exit exits[] = {
      {exitProxy("s", f::LandingProxyType::socks5, "127.0.0.1", socksExit.port, "alice", "s0cksPass"), &socksExit,
       "s0cksPass"},
      {exitProxy("h", f::LandingProxyType::http, "127.0.0.1", httpExit.port, "alice", "h77pPass"), &httpExit,
       "h77pPass"},
  };
  // Lives outside the loop: the first pass starts the listener, the second only loads a new
  // configuration into the running core.
  bool listening = false;
  for (const auto& e : exits) {
    SCOPED_TRACE(e.proxy.id);
    state::MemorySecretStore store;
    LandingSettings settings{.enabled = true, .activeId = e.proxy.id, .list = {e.proxy}};
    (void)saveLandingSettings(settings, store);
    // Deliberately not filled from settings: the injection has to fetch the saved proxy from the
    // store by itself.
    LandingSettings fresh;
    f::VortaConfig patch;
    patch.mixedPort = mixedPort;
    f::SetupState setup;
    setup.profileId = 7;
    PrepareInputs in{h.container, *controller, profilesDir, "ua", {}, {}};
    auto built = h.run(prepareRealProfile(in, patch, setup));
    ASSERT_TRUE(built && *built);
    bj::object cfg = **built;
    // Works on a copy of the built configuration and has to run before the YAML is made, or the
    // core would never see the landing proxy.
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
    // A page name of its own for each exit, so the one hit counted by nginx belongs to this pass.
    const std::string marker = "hello-" + e.proxy.id + ".txt";
    krav::testsupport::WriteFile(nginx.Www() / marker, "hello through the chain\n");
    EXPECT_EQ(curlThrough(mixedPort, nginx.Url(marker)), "hello through the chain\n");
    EXPECT_EQ(nginx.Hits(marker, 1), 1);
    // The entry carried the way to the exit; the exit reached nginx.
    const std::string exitPort = std::to_string(e.peer->port), nginxPort = std::to_string(nginx.Port());
    // The peers are separate processes and may write their logs a little after curl has ended,
    // hence the wait of up to five seconds.
    ASSERT_TRUE(h.pumpUntil([&] { return entry.Log().find(exitPort) != std::string::npos; }, 5s)) << entry.Log();
    ASSERT_TRUE(h.pumpUntil([&] { return e.peer->Log().find(nginxPort) != std::string::npos; }, 5s))
        << e.peer->Log();
    // The password may appear neither in the log file's text nor in the lines handed to the app.
    EXPECT_EQ(h.logText().find(e.password), std::string::npos);
    for (const auto& l : h.appLogs) EXPECT_EQ(l.find(e.password), std::string::npos);
  }
  // The line of the second pass: the type is http, the address is masked after two parts, and one
  // rule was rewritten.
  EXPECT_TRUE(h.logHas("[landing] 已注入 type=http server=127.0.*.* 入口组=Proxies 改写规则=1 条")) << h.logText();
}

}  // namespace
}  // namespace tarvix::profiles
