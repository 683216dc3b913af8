// The node list on the test scheduler: the choice policy as a table, the
// page's rows, mode switch, close-once, sync and delay test over a
// stand-in core, and the exit-country trigger.
#include "core/coro.hpp"
#include "pages/nodes/node_choice.hpp"
#include "pages/nodes/nodes_model.hpp"
#include "pages/nodes/nodes_qml.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>

#include <map>
#include <memory>

namespace tarvix::pages::nodes {
namespace {

using namespace std::chrono_literals;
namespace f = foundation;
using K = NodeOp::Kind;

// The lists are compared in order, so the table fixes the sequence as well as the content. The
// group that routes in the current mode is stored and sent first, then the other group is only
// stored, so both hold the same node. Global mode without a GLOBAL group falls back to the main
// group, giving the same two operations as rule mode without it.
TEST(NodeChoice, TapsAndModeSwitchesAsOneTable) {
  struct Case {
    const char* what;
    bool global, hasGlobal;
    std::vector<NodeOp> ops;
  } taps[] = {
      {"rule mode", false, true, {{K::store, "Proxy", "hk"}, {K::send, "Proxy", "hk"}, {K::store, "GLOBAL", "hk"}}},
      {"global mode", true, true, {{K::store, "GLOBAL", "hk"}, {K::send, "GLOBAL", "hk"}, {K::store, "Proxy", "hk"}}},
      {"global mode without GLOBAL", true, false, {{K::store, "Proxy", "hk"}, {K::send, "Proxy", "hk"}}},
      {"rule mode without GLOBAL", false, false, {{K::store, "Proxy", "hk"}, {K::send, "Proxy", "hk"}}},
  };
  for (const auto& c : taps) EXPECT_EQ(nodeTapOps(c.global, c.hasGlobal, "Proxy", "hk"), c.ops) << c.what;

  // A switch carries the choice of the mode being left into the group of the mode being entered.
  // Going to global with main "jp" and GLOBAL "us" stores and sends GLOBAL=jp; going back stores
  // and sends Proxy=us. A missing or empty choice, or an empty main group name, must give no
  // operations at all.
  struct Switch {
    const char* what;
    bool toGlobal;
    std::string main;
    std::optional<std::string> mainChoice, globalChoice;
    std::vector<NodeOp> ops;
  } switches[] = {
      {"to global carries the main choice", true, "Proxy", "jp", "us",
       {{K::store, "GLOBAL", "jp"}, {K::send, "GLOBAL", "jp"}}},
      {"back to rule carries GLOBAL's", false, "Proxy", "jp", "us",
       {{K::store, "Proxy", "us"}, {K::send, "Proxy", "us"}}},
      {"to global without a main choice", true, "Proxy", std::nullopt, "us", {}},
      {"to global with an empty choice", true, "Proxy", "", "us", {}},
      {"no main group", true, "", "jp", "us", {}},
      {"to rule without GLOBAL's choice", false, "Proxy", "jp", std::nullopt, {}},
  };
  for (const auto& c : switches)
    EXPECT_EQ(modeSwitchOps(c.toGlobal, c.main, c.mainChoice, c.globalChoice), c.ops) << c.what;
}

// Builds a group whose members keep the given order. The names are moved out of the by-value
// vector, so the caller's list is not touched.
f::Group group(std::string name, std::vector<std::string> members = {}) {
  f::Group g;
  g.name = std::move(name);
  for (auto& m : members) g.all.push_back(f::Proxy{.name = std::move(m), .type = "Shadowsocks", .now = std::nullopt});
  return g;
}

// The page over a test container and a stand-in core that records what it
// is told.
struct Page {
  // Declared before the container because members are initialised in declaration order and the
  // container's initializer takes this scheduler.
  std::shared_ptr<state::ManualScheduler> s = std::make_shared<state::ManualScheduler>();
  state::Container c{{state::profilesProvider.overrideWithValue({})}, s};
  // Stores and sends go into one list, so a test can check their order relative to each other and
  // not just that both took place.
  std::vector<NodeOp> told;
  std::vector<std::string> groupNames;
  int checkIp = 0;
  std::map<std::string, int> lookups;
  // A name not entered here yields an empty string through operator[], which the tests use as "no
  // country known".
  std::map<std::string, std::string> countries;
  std::vector<std::string> tested;
  bool syncAnswer = true;
  int syncs = 0, restarts = 0;
  // Held by pointer so that the constructor can make it after the hub has its services and the
  // destructor can drop it before they go.
  std::unique_ptr<NodeListController> page;

  Page() {
    f::Profile profile;
    profile.id = 1;
    c.notifier(state::profilesProvider).setState({profile});
    c.notifier(state::currentProfileIdProvider).setState(std::int64_t{1});
    auto services = std::make_shared<NodeListServices>();
    services->container = &c;
    services->scheduler = s.get();
    // Besides recording the call, this writes the choice into the profile's selected map and sets
    // the list again, so the page sees the stored choice through the providers. Replacing the
    // whole list with one profile works because the fixture has only that one.
    services->updateCurrentSelectedMap = [this](const std::string& g, const std::string& p) {
      told.push_back({K::store, g, p});
      auto profile = *c.read(state::currentProfileProvider);
      profile.selectedMap.set(g, p);
      c.notifier(state::profilesProvider).setState({profile});
    };
    services->scheduleChangeProxy = [this](const std::string& g, const std::string& p) {
      told.push_back({K::send, g, p});
    };
    services->updateCurrentGroupName = [this](const std::string& g) { groupNames.push_back(g); };
    services->incrementCheckIpNum = [this] { ++checkIp; };
    // Counts lookups per name, which lets a test tell a repeated question from a first one.
    services->exitCountry = [this](std::string name) -> QCoro::Task<krav::Result<std::string>> {
      ++lookups[name];
      co_return countries[name];
    };
    services->delays.readGroups = [this] { return c.read(state::groupsProvider); };
    services->delays.readCurrentProfile = [this] { return c.read(state::currentProfileProvider); };
    services->delays.readRealTestUrl = [this](const std::optional<std::string>& u) {
      return c.read(state::realTestUrlProvider(u));
    };
    services->delays.setDelayData = [this](const f::Delay& d) {
      c.notifier(state::delayDataSourceProvider).setDelay(d);
    };
    // Answers at once with 120 for whichever proxy is asked, and notes the order in which they
    // were asked.
    services->delays.testDelay = [this](std::string proxy, std::string url) -> QCoro::Task<krav::Result<f::Delay>> {
      tested.push_back(proxy);
      co_return f::Delay{.name = proxy, .url = url, .value = 120};
    };
    services->delays.incrementSortNum = [] {};
    services->sync.panelSyncNow = [this](bool) -> QCoro::Task<bool> {
      ++syncs;
      co_return syncAnswer;
    };
    services->sync.isStart = [] { return true; };
    services->sync.restartCore = [this](bool) -> QCoro::Task<krav::Status> {
      ++restarts;
      co_return krav::Status{};
    };
    NodeListHub::instance().install(services);
    page = std::make_unique<NodeListController>();
  }
  // Undoes the constructor in reverse. The installed services hold raw pointers to the container
  // and scheduler and lambdas over this fixture, so they must leave the hub before those members
  // are destroyed.
  ~Page() {
    page.reset();
    NodeListHub::instance().uninstall();
  }
  void open() {
    page->setActive(true);
    s->runPending();
  }
  // Delays are set under a proxy name and a test URL. Tests that set one by hand use this URL, the
  // one resolved without an override, so that it reaches the page's rows.
  std::string url() { return c.read(state::realTestUrlProvider(std::nullopt)); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : page->model().rows()) out.push_back(r.name);
    return out;
  }
  // Changes the mode in the config directly instead of through the page's switch, so a test can
  // set a starting mode without asking for a switch's operations.
  void setMode(f::Mode m) {
    c.notifier(state::patchVortaConfigProvider).updateState([m](f::VortaConfig v) {
      v.mode = m;
      return std::optional<f::VortaConfig>(v);
    });
  }
};

TEST(NodeList, RowsFollowTheMainGroupInItsOrder) {
  Page p;
  // Attached before the first change, and in fatal mode, so a model signal that does not fit its
  // rows stops the test on the spot.
  QAbstractItemModelTester tester(&p.page->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  p.open();
  EXPECT_FALSE(p.page->hasNodes());
  p.c.notifier(state::groupsProvider).setState({group("GLOBAL", {"DIRECT", "a"})});
  EXPECT_FALSE(p.page->hasNodes());  // only GLOBAL: the empty view
  p.c.notifier(state::groupsProvider).setState({group("GLOBAL", {"x"}), group("Proxy", {"c", "a", "b"})});
  // The members come unsorted on purpose: c, a, b must stay as given, and GLOBAL's "x" must not
  // appear.
  EXPECT_EQ(p.names(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(p.page->groupName(), "Proxy");
}

TEST(NodeList, TapsStoreBothAndTellTheRoutingGroupAndCloseOnce) {
  Page p;
  p.c.notifier(state::groupsProvider).setState({group("GLOBAL", {"a", "b", "c"}), group("Proxy", {"a", "b", "c"})});
  p.open();
  QSignalSpy closes(p.page.get(), &NodeListController::closeRequested);
  p.page->select("b");
  p.s->advance(100ms);
  p.page->select("c");
  // Both taps are passed on in full while the page is still open; waiting to close does not delay
  // or merge them.
  EXPECT_EQ(p.told, (std::vector<NodeOp>{{K::store, "Proxy", "b"},
                                         {K::send, "Proxy", "b"},
                                         {K::store, "GLOBAL", "b"},
                                         {K::store, "Proxy", "c"},
                                         {K::send, "Proxy", "c"},
                                         {K::store, "GLOBAL", "c"}}));
  // The second tap came at 100 ms, so this reaches 399 ms. A close here would be early; one that
  // waited for the second tap would come only at 500 ms.
  p.s->advance(299ms);
  EXPECT_EQ(closes.count(), 0);
  p.s->advance(1ms);  // 400 ms after the first tap
  EXPECT_EQ(closes.count(), 1);
  // Runs well past 500 ms, where a second close started by the second tap would show up.
  p.s->advance(1s);
  EXPECT_EQ(closes.count(), 1);
  // The check mark follows the stored choice.
  EXPECT_TRUE(p.page->model().rows()[2].selected);

  // In global mode the reverse.
  p.told.clear();
  p.setMode(f::Mode::global);
  EXPECT_TRUE(p.page->isGlobal());
  p.page->select("a");
  // GLOBAL is now the routing group, so it is stored and sent first and the main group is only
  // stored.
  EXPECT_EQ(p.told, (std::vector<NodeOp>{{K::store, "GLOBAL", "a"}, {K::send, "GLOBAL", "a"}, {K::store, "Proxy", "a"}}));
}

TEST(NodeList, ModeSwitchMovesTheChoiceAndTheMode) {
  Page p;
  p.c.notifier(state::groupsProvider).setState({group("GLOBAL", {"a", "b"}), group("Proxy", {"a", "b"})});
  p.open();
  // Without a main choice only the mode changes (and the current group).
  p.page->switchMode(true);
  EXPECT_TRUE(p.told.empty());
  EXPECT_EQ(p.c.read(state::patchVortaConfigProvider).mode, f::Mode::global);
  EXPECT_EQ(p.groupNames, std::vector<std::string>{"GLOBAL"});
  EXPECT_EQ(p.checkIp, 1);
  p.page->switchMode(false);
  EXPECT_EQ(p.c.read(state::patchVortaConfigProvider).mode, f::Mode::rule);
  EXPECT_EQ(p.groupNames.size(), 1u);  // rule mode does not restore it

  // Direct shows as off; turning on carries the main choice to GLOBAL.
  p.setMode(f::Mode::direct);
  EXPECT_FALSE(p.page->isGlobal());
  // Gives the main group a choice to carry. The tap's own operations are then cleared, so that
  // only those of the switch are compared.
  p.page->select("b");
  p.told.clear();
  p.page->switchMode(true);
  EXPECT_EQ(p.told, (std::vector<NodeOp>{{K::store, "GLOBAL", "b"}, {K::send, "GLOBAL", "b"}}));
  EXPECT_TRUE(p.page->isGlobal());
}

TEST(NodeList, SyncRunsOnceAtATimeWithItsToasts) {
  Page p;
  p.c.notifier(state::groupsProvider).setState({group("Proxy", {"a"})});
  p.open();
  QSignalSpy toasts(p.page.get(), &NodeListController::toast);
  p.page->sync();
  p.s->runPending();
  EXPECT_EQ(p.syncs, 1);
  EXPECT_EQ(p.restarts, 1);
  ASSERT_EQ(toasts.count(), 1);
  EXPECT_EQ(toasts.at(0).at(1).toString(), "panelReloadingConfig");
  EXPECT_FALSE(p.page->isSyncing());
  // A failed sync shows the other toast and leaves the core alone, so the restart count stays at
  // 1.
  p.syncAnswer = false;
  p.page->sync();
  p.s->runPending();
  EXPECT_EQ(toasts.at(1).at(1).toString(), "panelRefreshFailed");
  EXPECT_EQ(p.restarts, 1);
}

TEST(NodeList, AutoTestOnceConnectedAndOneLookupWhenANodeFirstAnswers) {
  Page p;
  p.c.notifier(state::groupsProvider).setState({group("Proxy", {"a", "b"})});
  // An empty answer leaves the country unknown, which is what allows a second lookup later.
  p.countries["a"] = "";
  p.open();
  p.s->runPending();
  // Made: each item asks once.
  EXPECT_EQ(p.lookups["a"], 1);
  EXPECT_EQ(p.lookups["b"], 1);
  EXPECT_TRUE(p.tested.empty());  // not connected yet
  // Set only after the first lookups, so the flag can come only from a lookup made after this
  // point.
  p.countries["a"] = "DE";
  p.c.notifier(state::coreStatusProvider).setState(f::CoreStatus::connected);
  p.s->runPending();
  EXPECT_EQ(p.tested, (std::vector<std::string>{"a", "b"}));
  // "a" went from testing (0) to 120: one more lookup, and its flag.
  EXPECT_EQ(p.lookups["a"], 2);
  EXPECT_EQ(p.page->model().rows()[0].exitCountry, "DE");
  // Known: a later good answer asks nothing.
  p.c.notifier(state::delayDataSourceProvider).setDelay(f::Delay{.name = "a", .url = p.url(), .value = 0});
  // The delay goes from 0 to a good value again, the same step that caused the second lookup, but
  // the country is known by now and the count must stay at 2.
  p.c.notifier(state::delayDataSourceProvider).setDelay(f::Delay{.name = "a", .url = p.url(), .value = 90});
  p.s->runPending();
  EXPECT_EQ(p.lookups["a"], 2);
  // Once per opening.
  p.c.notifier(state::coreStatusProvider).setState(f::CoreStatus::disconnected);
  // Reconnecting while the page stays open must not start another round: the two tests from the
  // first connection remain the only ones.
  p.c.notifier(state::coreStatusProvider).setState(f::CoreStatus::connected);
  p.s->runPending();
  EXPECT_EQ(p.tested.size(), 2u);
}

TEST(NodeList, ADelayChangesOnlyItsRow) {
  Page p;
  p.c.notifier(state::groupsProvider).setState({group("Proxy", {"a", "b", "c"})});
  p.open();
  QSignalSpy resets(&p.page->model(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(&p.page->model(), &QAbstractItemModel::dataChanged);
  p.c.notifier(state::delayDataSourceProvider).setDelay(f::Delay{.name = "b", .url = p.url(), .value = 42});
  EXPECT_EQ(resets.count(), 0);
  // Asserted rather than expected, because the next check reads the first recorded signal and
  // needs it to exist. Row 1 is "b", the second of the three members.
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 1);
  EXPECT_EQ(p.page->model().rows()[1].delay, 42);
}

}  // namespace
}  // namespace tarvix::pages::nodes
