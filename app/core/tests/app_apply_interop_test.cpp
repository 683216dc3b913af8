// The app controller against the real core and Debian peers: a stored
// profile applied and the proxy started through the stages in order,
// traffic through the mixed port to nginx via microsocks, groups sorted as
// set, picks sent per group, the stop; the app's own HTTP through the core;
// the landing proxy selected in global mode; the default DNS offline.
#include "app_apply_testing.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTcpSocket>

namespace tarvix::core {
namespace {

TEST_F(AppApply, AStoredProfileIsAppliedStartedPickedAndStopped) {
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "hello.txt", "hello via socks\n");
  ts::ProxyPeer zeta, alpha;
  ASSERT_TRUE(zeta.RunMicrosocks());
  ASSERT_TRUE(alpha.RunMicrosocks());
  storeProfile("Work", profileDocument(alpha.port, zeta.port));
  auto style = h.container.read(state::proxiesStyleSettingProvider);
  h.container.notifier(state::proxiesStyleSettingProvider)
      .setState(style.with(&f::ProxiesStyleProps::sortType, f::ProxiesSortType::name));
  startCore();

  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s)) << h.logText();

  // The first profile became the current one; every stage in order.
  ASSERT_TRUE(h.container.read(state::currentProfileIdProvider));
  EXPECT_EQ(app->stageHistory(), (std::vector<std::string>{"profile-update", "request-admin", "setup-state",
                                                           "getConfig", "inject-landing", "encode-write",
                                                           "setupConfig", "done"}));
  EXPECT_TRUE(global->lastSetupState);
  const std::string yaml = readAll(*h.paths.configYamlPath());
  EXPECT_EQ(yaml.substr(0, 5), std::string("\0KRE1", 5));
  auto plain = codec->decode(yaml);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("mixed-port: " + std::to_string(mixedPort)), std::string::npos);
  auto recent = recentActions();
  auto setupAt = std::find(recent.begin(), recent.end(), "setupConfig");
  auto listenAt = std::find(recent.begin(), recent.end(), "startListener");
  ASSERT_NE(setupAt, recent.end());
  ASSERT_NE(listenAt, recent.end());
  EXPECT_LT(setupAt, listenAt);
  EXPECT_EQ(sent("getConfig"), 1u);
  EXPECT_EQ(sent("setupConfig"), 1u);

  // Through the mixed port, the group's first member: zeta.
  EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + nginx.Url("hello.txt")),
            "hello via socks\n");
  EXPECT_TRUE(h.pumpUntil([&] { return zeta.Log().find(std::to_string(nginx.Port())) != std::string::npos; }, 5s))
      << zeta.Log();

  // Groups by name: GLOBAL kept first, members in code-unit order.
  auto groups = h.container.read(state::groupsProvider);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front().name, "GLOBAL");
  EXPECT_EQ(memberNames(groups, "Proxies"), (std::vector<std::string>{"DIRECT", "alpha", "zeta"}));

  // A pick: stored, one changeProxy and a connection reset after 600 ms.
  app->updateCurrentSelectedMap("Proxies", "alpha");
  app->scheduleChangeProxy("Proxies", "zeta");
  app->scheduleChangeProxy("Proxies", "alpha");  // the last of a burst wins
  h.manual->advance(599ms);
  EXPECT_EQ(sent("changeProxy"), 0u);
  h.manual->advance(1ms);
  ASSERT_TRUE(h.pumpUntil([&] { return sent("closeConnections") == 1; }, 10s));
  EXPECT_EQ(sent("changeProxy"), 1u);
  EXPECT_EQ(*app->readCurrentProfile()->selectedMap.find("Proxies"), "alpha");
  auto proxies = h.run(controller->getProxies());
  ASSERT_TRUE(proxies && *proxies);
  EXPECT_EQ(nowOf(**proxies, "Proxies"), "alpha");
  alpha.Log();
  EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + nginx.Url("hello.txt")),
            "hello via socks\n");
  EXPECT_TRUE(h.pumpUntil([&] { return alpha.Log().find(std::to_string(nginx.Port())) != std::string::npos; }, 5s));

  // Picks in two groups within 600 ms both reach the core.
  app->scheduleChangeProxy("Proxies", "zeta");
  h.manual->advance(300ms);
  app->scheduleChangeProxy("Other", "zeta");
  h.manual->advance(600ms);
  ASSERT_TRUE(h.pumpUntil([&] { return sent("closeConnections") == 3; }, 10s));
  EXPECT_EQ(sent("changeProxy"), 3u);
  proxies = h.run(controller->getProxies());
  EXPECT_EQ(nowOf(**proxies, "Proxies"), "zeta");
  EXPECT_EQ(nowOf(**proxies, "Other"), "zeta");

  // Stop: listeners closed, traffic reset, the state cleared.
  ASSERT_TRUE(h.run(app->updateStatus(false)));
  EXPECT_EQ(sent("resetTraffic"), 1u);
  EXPECT_EQ(sent("stopListener"), 1u);
  EXPECT_FALSE(app->readIsStart());
  EXPECT_FALSE(global->startTime);
  EXPECT_TRUE(h.container.read(state::trafficsProvider).list().empty());
  EXPECT_FALSE(global->timerPending());
  EXPECT_NE(curl("-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + nginx.Url("hello.txt")),
            "hello via socks\n");
}

TEST_F(AppApply, TheAppsHttpGoesThroughTheCoreWhileStarted) {
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "ip.txt", "ip\n");
  ts::ProxyPeer zeta, alpha;
  ASSERT_TRUE(zeta.RunMicrosocks());
  ASSERT_TRUE(alpha.RunMicrosocks());
  storeProfile("Work", profileDocument(alpha.port, zeta.port));
  startCore();
  PanelDirectHosts::instance().clearForTests();
  PanelDirectHosts::instance().addAddress("  Panel.Localhost.Test:8443/api ");
  PanelDirectHosts::instance().addAddress("https://LOCALHOST");
  EXPECT_EQ(PanelDirectHosts::instance().view(), (std::set<std::string>{"localhost", "panel.localhost.test"}));
  PanelDirectHosts::instance().clearForTests();
  CoreProxyFactory::install(app->proxyState());

  QNetworkAccessManager manager;
  CoreProxyFactory::equip(manager, app->proxyState());
  auto get = [&](const std::string& url) {
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(QString::fromStdString(url)))));
    EXPECT_TRUE(h.pumpUntil([&] { return reply->isFinished(); }, 15s));
    return reply->readAll().toStdString();
  };
  auto viaZeta = [&] { return zeta.Log().size(); };
  const std::string local = "http://localhost:" + std::to_string(nginx.Port()) + "/ip.txt";

  // Stopped: direct.
  std::size_t seen = viaZeta();
  EXPECT_EQ(get(local), "ip\n");
  EXPECT_EQ(viaZeta(), seen);

  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s));
  ASSERT_TRUE(app->proxyState()->started);
  ASSERT_EQ(app->proxyState()->mixedPort, mixedPort);
  // "localhost" through the core (and so through the group's node).
  EXPECT_EQ(get(local), "ip\n");
  EXPECT_TRUE(h.pumpUntil([&] { return viaZeta() > seen; }, 5s));
  // 127.0.0.1 and panel hosts (any case) directly.
  seen = viaZeta();
  EXPECT_EQ(get(nginx.Url("ip.txt")), "ip\n");
  PanelDirectHosts::instance().addHost("localhost");
  EXPECT_EQ(get("http://LocalHost:" + std::to_string(nginx.Port()) + "/ip.txt"), "ip\n");
  EXPECT_EQ(viaZeta(), seen);
  PanelDirectHosts::instance().clearForTests();

  // An override of the mixed port for this run is what the rule names.
  h.container.notifier(state::mixedPortOverrideProvider).setState(std::int64_t{40123});
  auto rule = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("http://example.test/")));
  ASSERT_EQ(rule.size(), 1);
  EXPECT_EQ(rule[0].type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(rule[0].port(), 40123);
  h.container.notifier(state::mixedPortOverrideProvider).setState(std::nullopt);

  ASSERT_TRUE(h.run(app->updateStatus(false)));
  rule = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("http://example.test/")));
  EXPECT_EQ(rule[0].type(), QNetworkProxy::NoProxy);
  seen = viaZeta();
  EXPECT_EQ(get(local), "ip\n");
  EXPECT_EQ(viaZeta(), seen);
  QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
}


// A profile without DNS of its own runs on the default DNS settings, whose
// policy and fallback filter name site lists: the geo data a fresh home
// carries holds them, so the first start needs no download.
TEST_F(AppApply, AProfileWithoutDnsStartsOnTheDefaultsOffline) {
  storeProfile("Plain", "proxies: []\nrules:\n  - MATCH,DIRECT\n");
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s)) << h.logText();
  EXPECT_FALSE(h.logHas("[E-SETUP-01]")) << h.logText();
  auto plain = codec->decode(readAll(*h.paths.configYamlPath()));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("geosite:cn"), std::string::npos) << *plain;
  EXPECT_NE(plain->find("gfw"), std::string::npos) << *plain;
  ASSERT_TRUE(h.run(app->updateStatus(false)));
}

// In global mode an active landing proxy becomes GLOBAL's selection after
// every application.
TEST_F(AppApply, InGlobalModeTheLandingProxyIsSelected) {
  ts::ProxyPeer entry, exit;
  ASSERT_TRUE(entry.RunMicrosocks());
  ASSERT_TRUE(exit.RunMicrosocks());
  f::LandingProxy landing;
  landing.id = "x";
  landing.type = f::LandingProxyType::socks5;
  landing.server = "127.0.0.1";
  landing.port = exit.port;
  (void)profiles::saveLandingSettings(profiles::LandingSettings{.enabled = true, .activeId = "x", .list = {landing}},
                                h.memorySecrets);
  storeProfile("Work", profileDocument(entry.port, entry.port));
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::mode, f::Mode::global); });
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s)) << h.logText();
  EXPECT_TRUE(h.logHas("[landing] 已注入 type=socks5 server=127.0.*.* 入口组=Proxies"));
  EXPECT_EQ(sent("changeProxy"), 0u);
  h.manual->advance(600ms);
  ASSERT_TRUE(h.pumpUntil([&] { return sent("changeProxy") == 1; }, 10s));
  auto proxies = h.run(controller->getProxies());
  ASSERT_TRUE(proxies && *proxies);
  ASSERT_TRUE(h.pumpUntil(
      [&] {
        auto p = h.run(controller->getProxies());
        return p && *p && nowOf(**p, "GLOBAL") == std::string(profiles::kLandingProxyName);
      },
      10s));
}

}  // namespace
}  // namespace tarvix::core
