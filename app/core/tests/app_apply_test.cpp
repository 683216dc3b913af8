// The app controller against the real core: a stored profile applied and
// the proxy started through the stages in order, traffic through the mixed
// port to nginx via microsocks, groups sorted as set, picks sent per group,
// the stop; the failures of the set-up; the app's own HTTP through the core.
#include "app_testing.hpp"

#include "core/app_controller/groups.hpp"
#include "foundation/json.hpp"

#include <boost/json.hpp>

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTcpSocket>

namespace tarvix::core {
namespace {

using namespace testing;

std::string profileDocument(int alphaPort, int zetaPort) {
  return "proxies:\n"
         "  - {name: zeta, type: socks5, server: 127.0.0.1, port: " + std::to_string(zetaPort) + "}\n"
         "  - {name: alpha, type: socks5, server: 127.0.0.1, port: " + std::to_string(alphaPort) + "}\n"
         "proxy-groups:\n"
         "  - {name: Proxies, type: select, proxies: [zeta, alpha, DIRECT]}\n"
         "  - {name: Other, type: select, proxies: [alpha, zeta]}\n"
         "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
         "rules:\n  - MATCH,Proxies\n";
}

std::vector<std::string> memberNames(const std::vector<f::Group>& groups, const std::string& name) {
  for (const auto& g : groups)
    if (g.name == name) {
      std::vector<std::string> out;
      for (const auto& p : g.all) out.push_back(p.name);
      return out;
    }
  return {};
}

std::string nowOf(const f::ProxiesData& data, const std::string& group) {
  const f::Json* j = data.proxies.find(group);
  if (!j || !j->value().is_object()) return "";
  const auto* now = j->value().get_object().if_contains("now");
  return now && now->is_string() ? std::string(now->get_string()) : "";
}

class AppApply : public AppWorld {};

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

TEST_F(AppApply, SetupFailuresAreReportedStopTheProxyAndRecover) {
  // No profiles, a peer on the channel that never answers: "{}" is written
  // and the set-up gets no answer within 30 s.
  ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().port() != 0; }, 10s));
  QTcpSocket silent;
  silent.connectToHost("127.0.0.1", static_cast<quint16>(controller->connector().port()));
  ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().isConnected(); }, 10s));
  h.container.notifier(state::coreStatusProvider).setState(f::CoreStatus::connected);
  EXPECT_FALSE(*h.run(app->needsSetupCheck()));
  bool done = false;
  detach([](AppController* a, bool* d) -> QCoro::Task<void> {
    ApplyOptions forced{.force = true};
    auto run = a->applyProfile(std::move(forced));
    co_await std::move(run);
    *d = true;
  }(app.get(), &done));
  ASSERT_TRUE(h.pumpUntil([&] { return app->setupStage() == "setupConfig"; }, 10s));
  // A second run waits for the first: no stage of it starts meanwhile.
  bool secondDone = false;
  detach([](AppController* a, bool* d) -> QCoro::Task<void> {
    ApplyOptions forced{.force = true, .silence = true};
    auto run = a->applyProfile(std::move(forced));
    co_await std::move(run);
    *d = true;
  }(app.get(), &secondDone));
  h.pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(app->stageHistory().size(), 7u);
  auto plain = codec->decode(readAll(*h.paths.configYamlPath()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{}\n");
  h.manual->advance(30s);
  ASSERT_TRUE(h.pumpUntil([&] { return done; }, 10s));
  EXPECT_TRUE(h.logHas("[E-SETUP-01] applyProfile setup failed (stage=setupConfig, type=Error)"));
  // The failure started a restart, which applies the profile itself: the
  // waiting run ends without a stage.
  ASSERT_TRUE(h.pumpUntil([&] { return secondDone; }, 10s));
  EXPECT_TRUE(h.logHas("[core] applyProfile skipped: core restarting"));
  EXPECT_TRUE(h.logHas("[E-CORE-05] core no response: setupConfig"));
  EXPECT_FALSE(global->lastSetupState);  // a failed run does not count as applied
  ASSERT_FALSE(h.notices.notified.empty());
  EXPECT_EQ(h.notices.notified.back(), "[E-CORE-05] core no response: setupConfig");
  ASSERT_TRUE(h.pumpUntil([&] { return h.logHas("[core] auto recover attempt=1 reason=setup-failed"); }, 10s));
  // The recovery brings up the real core.
  ASSERT_TRUE(h.pumpUntil([&] { return h.logHas("[core] 自动恢复成功 (reason=setup-failed)"); }, 30s)) << h.logText();

  // A core that is not initialised answers "not initialized"; the proxy,
  // started before, is stopped and a recovery is asked for.
  h.manual->advance(6s);
  global->startTime = 1;
  h.container.notifier(state::runTimeProvider).setState(1);
  ASSERT_TRUE(app->readIsStart());
  ASSERT_TRUE(h.run(controller->stopCore(false)));
  ASSERT_TRUE(h.run(controller->connectCore()));
  ASSERT_TRUE(h.run(app->applyProfile(ApplyOptions{.force = true})));
  EXPECT_EQ(app->setupStage(), "setupConfig");
  EXPECT_TRUE(h.logHas("[E-SETUP-01] applyProfile setup failed (stage=setupConfig, type=Error)"));
  EXPECT_EQ(h.notices.notified.back(), "not initialized");
  EXPECT_FALSE(app->readIsStart());
  EXPECT_TRUE(h.pumpUntil([&] { return h.logHas("reason=setup-failed restoreStart=true"); }, 10s));
  ASSERT_TRUE(h.pumpUntil([&] { return !app->recovering() && !app->isRestarting(); }, 30s));

  // Skipped while a restart runs; the forced apply only when started.
  auto joined = completionOf(app->restartCore());
  EXPECT_TRUE(app->isRestarting());
  ASSERT_TRUE(h.run(app->applyProfile(ApplyOptions{.force = true})));
  EXPECT_EQ(logCount("[core] applyProfile skipped: core restarting"), 2);
  ASSERT_TRUE(h.pumpUntil([&] { return joined.isCompleted(); }, 30s));
  ASSERT_TRUE(h.run(app->updateStatus(false)));
  const auto stages = app->stageHistory().size();
  ASSERT_TRUE(h.run(app->forceApplyProfileIfStarted()));
  EXPECT_EQ(app->stageHistory().size(), stages);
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
  profiles::saveLandingSettings(profiles::LandingSettings{.enabled = true, .activeId = "x", .list = {landing}},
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

// A failed database write nobody awaits reaches the error reporter; the
// program goes on.
TEST_F(AppApply, AFailedUnawaitedWriteReachesTheReporter) {
  auto p = profiles::newProfile({}, std::string("Lost"));
  ASSERT_TRUE(p);
  db->close();
  app->putProfile(*p);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.errors.reported.empty(); }, 10s));
  EXPECT_TRUE(h.logHas("[profiles]"));
}

TEST(Groups, SortedByNameByDelayAndAsConfigured) {
  auto data = f::fromJsonText<f::ProxiesData>(R"({"all":["GLOBAL","G","Inner","Missing"],"proxies":{
    "GLOBAL":{"name":"GLOBAL","type":"Selector","all":["G","a"],"now":"G"},
    "G":{"name":"G","type":"Selector","all":["a","b","c","d","gone","Inner"],"now":"a"},
    "Inner":{"name":"Inner","type":"Selector","all":["d","e"],"now":"e","testUrl":"http://inner.test/"},
    "a":{"name":"a","type":"Socks5"},"b":{"name":"b","type":"Socks5"},"c":{"name":"c","type":"Socks5"},
    "d":{"name":"d","type":"Socks5"},"e":{"name":"e","type":"Socks5"},"Missing":{"name":"Missing","type":"Direct"}}})");
  ASSERT_TRUE(data) << data.error().Message();
  f::DelayMap delays;
  f::OrderedMap<std::string, std::optional<std::int64_t>> byName;
  for (auto [n, d] : std::vector<std::pair<std::string, std::int64_t>>{{"a", 120}, {"b", 0}, {"c", -1}, {"d", 80}})
    byName.set(n, d);
  byName.set("e", std::int64_t{500});
  delays.set("http://default.test/", byName);
  f::OrderedMap<std::string, std::optional<std::int64_t>> inner;
  inner.set("e", std::int64_t{30});
  delays.set("http://inner.test/", inner);
  f::OrderedMap<std::string, std::string> selected;
  selected.set("Inner", "e");

  auto none = computeGroups(*data, f::ProxiesSortType::none, "http://default.test/", delays, selected);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 3u);  // a non-group entry is left out
  EXPECT_EQ((*none)[0].name, "GLOBAL");
  EXPECT_EQ(memberNames(*none, "G"), (std::vector<std::string>{"a", "b", "c", "d", "Inner"}));  // "gone" dropped
  // Inner: its selection e, measured with Inner's own test URL: 30 ms.
  auto byDelay = computeGroups(*data, f::ProxiesSortType::delay, "http://default.test/", delays, selected);
  EXPECT_EQ(memberNames(*byDelay, "G"), (std::vector<std::string>{"Inner", "d", "a", "b", "c"}));
  auto sorted = computeGroups(*data, f::ProxiesSortType::name, "", delays, selected);
  EXPECT_EQ(memberNames(*sorted, "G"), (std::vector<std::string>{"Inner", "a", "b", "c", "d"}));
  EXPECT_TRUE(computeGroups(f::ProxiesData{}, f::ProxiesSortType::name, "", delays, selected)->empty());

  // Code-unit order: U+FF5E sorts after an emoji (a surrogate pair).
  EXPECT_TRUE(lessInUtf16Order("\xF0\x9F\x9B\xAC", "\xEF\xBD\x9E"));
  EXPECT_FALSE(lessInUtf16Order("\xEF\xBD\x9E", "\xF0\x9F\x9B\xAC"));
  EXPECT_TRUE(lessInUtf16Order("ab", "b"));
  EXPECT_TRUE(lessInUtf16Order("a", "ab"));
  EXPECT_FALSE(lessInUtf16Order("a", "a"));
}

}  // namespace
}  // namespace tarvix::core
