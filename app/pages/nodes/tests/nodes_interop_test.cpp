// The node list against the real core serving three ss-server nodes and
// "GLOBAL": the automatic delay test once connected, the choice in rule
// and global mode (the core told only about the routing group, both
// choices stored), the mode switch carrying the choice to "GLOBAL", the
// page closing once, the sync with its restart and toast, a second sync
// tap while busy, and one exit lookup when a node first answers.
#include "core/tests/app_testing.hpp"
#include "pages/nodes/nodes_model.hpp"
#include "pages/nodes/nodes_qml.hpp"
#include "pages/proxies/delay_tests.hpp"
#include "state/group_providers.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/ss_peers.hpp"

#include <QtTest/QSignalSpy>

#include <map>

namespace tarvix::pages::nodes {
namespace {

namespace f = foundation;
namespace ts = krav::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NodesWorld : public core::testing::AppWorld {
 protected:
  void startCore() {
    ASSERT_TRUE(h.run(controller->connectCore()));
    ASSERT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected) << h.logText();
    auto st = h.run(controller->initCore());
    ASSERT_TRUE(st && *st);
    h.container.notifier(state::initProvider).setState(true);
  }
  f::Profile storeProfile(const std::string& label, const std::string& document) {
    auto p = profiles::newProfile({}, label);
    EXPECT_TRUE(p);
    const auto dir = fs::path(*h.paths.profilesDirPath());
    fs::create_directories(dir);
    EXPECT_TRUE(profiles::writeFileAtomically((dir / (std::to_string(p->id) + ".yaml")).string(),
                                              *codec->encode(document)));
    auto stored = profiles->putProfile(*p);
    auto size = [&] { return h.container.read(state::profilesProvider).size(); };
    EXPECT_TRUE(h.pumpUntil([&] { return size() == 1; }, 10s));
    return stored;
  }
  // The core's own choice, asked anew.
  std::optional<std::string> coreChoice(const std::string& group) {
    h.run(app->updateGroups());
    for (const auto& g : app->readGroups())
      if (g.name == group) return g.now;
    return std::nullopt;
  }
  std::optional<std::string> stored(const std::string& group) {
    auto p = app->readCurrentProfile();
    if (!p) return std::nullopt;
    const std::string* v = p->selectedMap.find(group);
    return v ? std::optional(*v) : std::nullopt;
  }
  // The profile rows written (on the database's own thread) come back
  // as the list before the next change is made on top of it.
  void settle() { h.pumpUntil([] { return false; }, 500ms); }
  std::uint64_t sentCount(const std::string& method) {
    std::uint64_t n = 0;
    for (const auto& a : controller->connector().lastActions()) n += a.method == method;
    return n;
  }
};

TEST_F(NodesWorld, ChoicesModesSyncAndLookupsAgainstTheRealCore) {
  ts::Nginx web;
  ASSERT_TRUE(web.Start(h.dir / "nginx"));
  ts::WriteFile(web.Www() / "ok", "ok");
  std::vector<std::unique_ptr<ts::SsServer>> nodes;
  std::string doc = "proxies:\n";
  for (const char* name : {"alpha", "bravo", "carol"}) {
    nodes.push_back(std::make_unique<ts::SsServer>());
    ASSERT_TRUE(nodes.back()->Start("chacha20-ietf-poly1305", "loopback-key"));
    doc += std::string("  - {name: ") + name + ", type: ss, server: 127.0.0.1, port: " +
           std::to_string(nodes.back()->port) + ", cipher: chacha20-ietf-poly1305, password: loopback-key}\n";
  }
  doc += "proxy-groups:\n  - {name: Nodes, type: select, proxies: [alpha, bravo, carol]}\n"
         "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,Nodes\n";
  const f::Profile profile = storeProfile("kProxy", doc);
  h.container.notifier(state::currentProfileIdProvider).setState(profile.id);
  h.container.notifier(state::appSettingProvider).updateState([&](f::AppSettingProps p) {
    p.testUrl = web.Url("ok");
    return p;
  });
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true), 40s));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readGroups().size() >= 2; }, 20s)) << h.logText();

  int syncs = 0;
  std::map<std::string, int> lookups;
  auto s = std::make_shared<NodeListServices>();
  s->container = &h.container;
  s->scheduler = &h.container.scheduler();
  s->delays = proxies::delayTestServicesOf(h.container, *controller, *app);
  s->sync.panelSyncNow = [&](bool) -> QCoro::Task<bool> {
    ++syncs;
    co_return true;
  };
  s->sync.isStart = [&] { return h.container.read(state::isStartProvider); };
  s->sync.restartCore = [&](bool restore) { return app->restartCore(restore); };
  s->updateCurrentSelectedMap = [&](const std::string& g, const std::string& p) { app->updateCurrentSelectedMap(g, p); };
  s->scheduleChangeProxy = [&](const std::string& g, const std::string& p) { app->scheduleChangeProxy(g, p); };
  s->updateCurrentGroupName = [&](const std::string& g) { app->updateCurrentGroupName(g); };
  s->incrementCheckIpNum = [&] { app->incrementCheckIpNum(); };
  s->exitCountry = [&](std::string name) {
    ++lookups[name];
    return controller->getProxyExitCountry(std::move(name));
  };
  NodeListHub::instance().install(s);

  auto page = std::make_unique<NodeListController>();
  QSignalSpy closes(page.get(), &NodeListController::closeRequested);
  QSignalSpy toasts(page.get(), &NodeListController::toast);
  page->setActive(true);
  ASSERT_EQ(page->model().count(), 3);
  EXPECT_EQ(page->groupName(), "Nodes");
  // Each row asks once when made; the automatic test then answers.
  const std::map<std::string, int> made = lookups;
  EXPECT_EQ(made.size(), 3u);
  auto answered = [&] {
    for (const auto& r : page->model().rows())
      if (!r.delay || *r.delay <= 0) return false;
    return true;
  };
  ASSERT_TRUE(h.pumpUntil(answered, 20s)) << h.logText();
  ASSERT_TRUE(h.pumpUntil([&] { return !page->isTesting(); }, 10s));
  // One more lookup each when it first answered (the country stays
  // unknown here: the lookup service is not reachable from the nodes).
  // (A lookup still running from the row's making is followed by this one.)
  auto lookedUp = [&] {
    for (const auto& [name, n] : made)
      if (lookups[name] < n + 1) return false;
    return true;
  };
  EXPECT_TRUE(h.pumpUntil(lookedUp, 20s));
  h.pumpUntil([] { return false; }, 500ms);
  for (const auto& [name, n] : made) EXPECT_EQ(lookups[name], n + 1) << name;

  // Rule mode: the core is told about "Nodes" only; both choices stored.
  const auto globalBefore = coreChoice("GLOBAL");
  page->select("bravo");
  page->select("carol");
  EXPECT_EQ(closes.count(), 0);
  h.manual->advance(400ms);  // the page closes
  EXPECT_EQ(closes.count(), 1);
  h.manual->advance(200ms);  // the core is told (the last of the burst)
  ASSERT_TRUE(h.pumpUntil([&] { return coreChoice("Nodes") == "carol"; }, 10s))
      << "Nodes " << coreChoice("Nodes").value_or("none") << "\n" << h.logText();
  EXPECT_EQ(coreChoice("GLOBAL"), globalBefore);
  EXPECT_TRUE(h.pumpUntil([&] { return stored("Nodes") == "carol" && stored("GLOBAL") == "carol"; }, 5s));
  page->select("alpha");
  page->select("carol");
  h.manual->advance(1s);
  EXPECT_EQ(closes.count(), 1);  // once, after the first tap
  settle();

  // Global mode: the choice moves to GLOBAL in the core, the mode follows.
  page->switchMode(true);
  EXPECT_EQ(h.container.read(state::patchVortaConfigProvider).mode, f::Mode::global);
  h.manual->advance(600ms);
  ASSERT_TRUE(h.pumpUntil([&] { return coreChoice("GLOBAL") == "carol"; }, 10s)) << h.logText();
  settle();
  EXPECT_EQ(app->readCurrentGroupName(), "GLOBAL");
  page->select("alpha");
  h.manual->advance(600ms);
  ASSERT_TRUE(h.pumpUntil([&] { return coreChoice("GLOBAL") == "alpha"; }, 10s));
  EXPECT_EQ(coreChoice("Nodes"), "carol");  // not told in global mode
  EXPECT_TRUE(h.pumpUntil([&] { return stored("Nodes") == "alpha" && stored("GLOBAL") == "alpha"; }, 5s));
  settle();

  // Sync: the panel first, then the core restarts; a second tap meanwhile
  // does nothing.
  const auto launchBefore = controller->launcher().launch();
  page->sync();
  EXPECT_TRUE(page->isSyncing());
  page->sync();
  ASSERT_TRUE(advanceUntil([&] { return !page->isSyncing(); })) << h.logText();
  EXPECT_EQ(syncs, 1);
  EXPECT_NE(controller->launcher().launch(), launchBefore);  // restarted
  ASSERT_GE(toasts.count(), 1);
  EXPECT_EQ(toasts.at(0).at(1).toString(), "panelReloadingConfig");

  page.reset();
  NodeListHub::instance().uninstall();
}

}  // namespace
}  // namespace tarvix::pages::nodes
