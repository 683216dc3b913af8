// The proxies page's state, lists and actions on the test scheduler: the
// page's flags and group tabs, the group list's geometry, the delay looks,
// the delay tests over a stand-in core, selection, and the exit-country
// queue.
#include "core/coro.hpp"
#include "pages/proxies/delay_tests.hpp"
#include "pages/proxies/group_list.hpp"
#include "pages/proxies/proxies_model.hpp"
#include "pages/proxies/proxies_qml.hpp"
#include "pages/proxies/proxies_state.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtGui/QImage>
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

#include <map>
#include <memory>

namespace tarvix::pages::proxies {
namespace {

using namespace std::chrono_literals;
namespace f = foundation;
using core::afterFrameOn;

// The profiles as the tests set them: no database stream replaces them
// from its own thread.
struct Fixture {
  std::shared_ptr<state::ManualScheduler> s = std::make_shared<state::ManualScheduler>();
  // Declared after the scheduler because members are initialised in that order and the container
  // shares it; runPending on s then drives the deferred work.
  state::Container c{{state::profilesProvider.overrideWithValue({})}, s};
};

// Members get a fixed proxy type and no current choice, so a test that needs a nested pick sets it
// through the profile's selected map.
f::Group group(std::string name, std::vector<std::string> members = {}, f::GroupType type = f::GroupType::Selector) {
  f::Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(f::Proxy{.name = std::move(m), .type = "Shadowsocks", .now = std::nullopt});
  return g;
}

TEST(ProxiesPage, LeavingClearsTheSearchAndFlagsFollowTheirProviders) {
  Fixture fx;
  auto& label = fx.c.notifier(state::currentPageLabelProvider);
  label.setState(f::PageLabel::proxies);
  ProxiesPageState page(fx.c);
  EXPECT_FALSE(page.hasProviders());
  page.setSearchText(QStringLiteral("hk"));
  // The page listens to a bool for its own label, so any move away from proxies clears the text,
  // and coming back does not restore it.
  label.setState(f::PageLabel::profiles);
  EXPECT_EQ(page.searchText(), QString());
  label.setState(f::PageLabel::proxies);
  EXPECT_EQ(page.searchText(), QString());

  // Counted from here because the constructor's listeners deliver the current values at once and
  // may already have caused a redraw.
  int redraws = page.redraws();
  // The type is flipped from whatever it is, so the test holds for either default and sees exactly
  // one change.
  fx.c.notifier(state::proxiesStyleSettingProvider).updateState([](f::ProxiesStyleProps p) {
    p.type = p.type == f::ProxiesType::tab ? f::ProxiesType::list : f::ProxiesType::tab;
    return p;
  });
  EXPECT_EQ(page.redraws(), redraws + 1);
  // A single default-made provider is enough: the flag only asks whether the list is empty.
  fx.c.notifier(state::providersProvider).setState({f::ExternalProvider{}});
  EXPECT_TRUE(page.hasProviders());
  EXPECT_EQ(page.redraws(), redraws + 2);
}


TEST(ProxyGroupTabs, ANewGroupRebuildsAndKeepsTheCurrentOne) {
  Fixture fx;
  f::Profile profile;
  profile.id = 7;
  profile.currentGroupName = "B";
  fx.c.notifier(state::profilesProvider).setState({profile});
  fx.c.notifier(state::currentProfileIdProvider).setState(std::int64_t{7});
  fx.c.notifier(state::groupsProvider).setState({group("A"), group("B")});
  std::vector<std::string> written;
  // The controller's update stores the name in the current profile.
  GroupTabServices services{
      .readCurrentGroups = [&] { return fx.c.read(state::proxiesTabControllerStateProvider).a; },
      .updateCurrentGroupName = [&](const std::string& n) {
        written.push_back(n);
        auto p = profile;
        p.currentGroupName = n;
        // Writing the profile back makes the tabs' provider recompute, as a real store would, so
        // the test also covers the feedback into the listener.
        fx.c.notifier(state::profilesProvider).setState({p});
      }};
  ProxyGroupTabs tabs(fx.c, services, afterFrameOn(*fx.s));
  ASSERT_TRUE(tabs.controller());
  EXPECT_EQ(tabs.controller()->length, 2);
  EXPECT_EQ(tabs.controller()->index, 1);
  // The constructor only queues the store; nothing reaches written until the scheduler runs.
  fx.s->runPending();
  EXPECT_EQ(written, std::vector<std::string>{"B"});

  // A new group in front: the tabs are built again, still on B.
  fx.c.notifier(state::groupsProvider).setState({group("C"), group("A"), group("B")});
  // Two builds, one from the constructor and one from the new names: storing B in between added
  // none.
  EXPECT_EQ(tabs.builds(), 2);
  ASSERT_TRUE(tabs.controller());
  EXPECT_EQ(tabs.controller()->length, 3);
  // B moved from index 1 to 2, so the index is looked up by name on each build and not carried
  // over.
  EXPECT_EQ(tabs.controller()->index, 2);
  fx.s->runPending();
  EXPECT_EQ(written.back(), "B");

  // A switch stores the new group; the current group alone builds nothing.
  tabs.selectTab(0);
  // The switch moves from index 2 to 0, and position 0 of the groups is C. Selecting the tab
  // already shown would return early and store nothing.
  fx.s->runPending();
  EXPECT_EQ(written.back(), "C");
  // Storing C changed the provider's current group but not its names, so the listener returned
  // before rebuilding.
  EXPECT_EQ(tabs.builds(), 2);
}

TEST(ProxyGroupTabs, ZeroGroupsMakeNoControllerAndWriteNothing) {
  Fixture fx;
  std::vector<std::string> written;
  GroupTabServices services{.readCurrentGroups = [] { return std::vector<std::string>{}; },
                            .updateCurrentGroupName = [&](const std::string& n) { written.push_back(n); }};
  // The empty list is still delivered at construction; rebuild remembers it and returns before
  // counting a build or queueing a store.
  ProxyGroupTabs tabs(fx.c, services, afterFrameOn(*fx.s));
  fx.s->runPending();
  EXPECT_FALSE(tabs.controller().has_value());
  EXPECT_EQ(tabs.builds(), 0);
  EXPECT_TRUE(written.empty());
}

// ---- Group list geometry ----

TEST(GroupList, OffsetsAndPinnedHeaderTable) {
  // Header 50, card 60, 3 columns: A expanded with 7 proxies (3 rows), B
  // collapsed, C expanded and empty.
  const double H = 50, C = 60;
  auto l = layoutGroupList({{7, true}, {4, false}, {0, true}}, 3, H, C);
  // A: header, spacer, 3 x (row, spacer) = 8 items; B: 2; C: 2.
  ASSERT_EQ(l.items.size(), 12u);
  // A takes 50 + 8 + 3 x 68 = 262, where B starts; collapsed B takes 58, so C starts at 320. C is
  // expanded but has no rows, so it also takes 58 and the extent is 378.
  EXPECT_EQ(l.offsets, (std::vector<double>{0, 50 + 8 + 3 * (60 + 8), 50 + 8 + 3 * 68 + 58}));
  // Items 0 and 1 are A's header and spacer, then rows sit at 2, 4 and 6; the third row starts at
  // proxy 2 x 3 = 6.
  EXPECT_EQ(l.items[6].kind, ListItemKind::row);
  EXPECT_EQ(l.items[6].firstProxy, 6);  // the last row holds one card
  EXPECT_EQ(l.extent, l.offsets[2] + 58);
  const double b = l.offsets[1], c = l.offsets[2];
  // x is the scroll position; the wanted state is how far the pinned header is pushed up, then the
  // index of its group. The push is x + 58 minus the next header's offset: 214 + 58 - 262 = 10,
  // and 261 + 58 - 262 = 57. At x = -1 the next header is the first one at 0, which gives 57 as
  // well.
  struct Case {
    double x;
    StickyHeaderState want;
  } cases[] = {
      {-1, {H + 8 - 1, -1}},         // above the first header (-1 shows nothing)
      {0, {0, 0}},                   // on the first
      {b - H - 8, {0, 0}},           // the next header just touches
      {b - H - 8 + 10, {10, 0}},     // pushed up by 10
      {b - 1, {H + 8 - 1, 0}},
      {b, {0, 1}},                   // the next one takes over
      {c + 1000, {0, 2}},            // beyond the last
  };
  for (const auto& k : cases) EXPECT_EQ(stickyHeaderStateAt(l.offsets, k.x, H), k.want) << "x=" << k.x;
  // With no headers there is no index to pin, whatever the scroll position.
  EXPECT_EQ(findHeaderIndex({}, 5), -1);
  EXPECT_EQ(pinnedGroupIndex(-1, 3), -1);
  EXPECT_EQ(pinnedGroupIndex(5, 3), 0);  // beyond the groups: the first
  EXPECT_EQ(pinnedGroupIndex(0, 0), -1);
  EXPECT_EQ(headerOffsetOf(l.offsets, 1, 0), 0);  // cannot scroll
  // B's offset of 262 lies within the scroll range of 500, so it comes back unclamped.
  EXPECT_EQ(headerOffsetOf(l.offsets, 1, 500), b);
  // An index for no group scrolls to the top.
  EXPECT_EQ(headerOffsetOf(l.offsets, -1, 500), 0);
}

TEST(GroupList, RevealAndSelectedRow) {
  // The arguments after the header's offset and height are the viewport, the scroll position and
  // the scroll range. At scroll 50 the view covers 50 to 350, which holds the header at 100 to
  // 150. The header at 600 needs 600 + 50 - 300 + 24 = 374, and the one at 990 would need 764,
  // more than the 500 available.
  const double H = 50, V = 300;
  // Fully shown: nothing.
  EXPECT_FALSE(revealTarget(100, H, V, 50, 0, 1000).has_value());
  // Below the viewport: its bottom 24 above the lower edge.
  EXPECT_EQ(revealTarget(600, H, V, 0, 0, 1000), 600 + H - V + 24);
  // Above the scroll position: its own offset.
  EXPECT_EQ(revealTarget(100, H, V, 400, 0, 1000), 100);
  // Clamped to the extent.
  EXPECT_EQ(revealTarget(990, H, V, 0, 0, 500), 500);
  // Proxy 7 in 3 columns is in row 7 / 3 = 2, and each row advances by 60 plus a spacer of 8,
  // giving 336.
  EXPECT_EQ(selectedRowTarget(200, 7, 3, 60), 200 + 2 * 68);
  // No selected proxy leaves the target at the start of the rows.
  EXPECT_EQ(selectedRowTarget(200, -1, 3, 60), 200);
}

TEST(ProxiesGrid, LocateCardHeightsAndScrollKeys) {
  // Row 0 goes to 8, a late row to the end, a grid that fits nowhere.
  EXPECT_EQ(locateOffset(1, 3, 60, 1000), 8);
  // An unknown index is treated like the first row, not refused.
  EXPECT_EQ(locateOffset(-1, 3, 60, 1000), 8);
  // Index 90 in 3 columns is row 30, at least 1800 down with cards of 60, so the result is held at
  // the extent of 1000.
  EXPECT_EQ(locateOffset(90, 3, 60, 1000), 1000);
  EXPECT_FALSE(locateOffset(5, 3, 60, 0).has_value());
  // The line heights are 20, 16 and 14. Shrink is 40 + 16 + 16 + 8 + 4 = 84; min drops one line of
  // 20 to reach 64, and expand adds 14 + 6 to reach 104.
  const double shrink = proxyCardHeight(f::ProxyCardType::shrink, 20, 16, 14);
  EXPECT_EQ(shrink, 2 * 20 + 16 + 16 + 8 + 4);
  EXPECT_EQ(proxyCardHeight(f::ProxyCardType::min, 20, 16, 14), shrink - 20);
  EXPECT_EQ(proxyCardHeight(f::ProxyCardType::expand, 20, 16, 14), shrink + 14 + 6);
  // The profile id is part of the key, so two profiles with a group of the same name keep separate
  // scroll positions.
  EXPECT_NE(gridStorageKey(1, "G"), gridStorageKey(2, "G"));
  EXPECT_EQ(gridStorageKey(std::nullopt, "G"), "null_proxiesTabList_G");
}

// ---- Delay looks ----

TEST(DelayLooks, LatencyBadgeAndCardBadgeTables) {
  // This look shows half the delay, rounded up: 598 gives 299 and 599 gives 300. The tone follows
  // the shown number, turning amber at 300 and red at 700. The values -1, 0 and none are states,
  // not times.
  struct Case {
    std::optional<std::int64_t> delay;
    std::string text;
    DelayTone tone;
  } cases[] = {
      {1, "1ms", DelayTone::green},       {598, "299ms", DelayTone::green}, {599, "300ms", DelayTone::amber},
      {1398, "699ms", DelayTone::amber},  {1399, "700ms", DelayTone::red},  {-1, "Timeout", DelayTone::red},
      {std::nullopt, "-", DelayTone::muted}, {0, "Testing", DelayTone::primary},
  };
  for (const auto& k : cases) {
    auto look = latencyLook(k.delay);
    EXPECT_EQ(look.text, k.text);
    EXPECT_EQ(look.tone, k.tone) << k.text;
    // The optional is compared as a whole, so a missing delay is not taken for 0 and does not
    // pulse.
    EXPECT_EQ(look.pulsing, k.delay == std::int64_t{0});
  }
  EXPECT_EQ(latencyColour(DelayTone::amber), "#F59E0B");
  // The card's badge shows the delay as measured, with its own limits: 599 is green here but amber
  // and halved in the look above.
  EXPECT_EQ(delayBadgeLook(std::nullopt).kind, BadgeKind::button);
  EXPECT_EQ(delayBadgeLook(0).kind, BadgeKind::spinner);
  EXPECT_EQ(delayBadgeLook(-1), (DelayBadgeLook{BadgeKind::text, "Timeout", "#F44336"}));
  EXPECT_EQ(delayBadgeLook(599), (DelayBadgeLook{BadgeKind::text, "599 ms", "#4CAF50"}));
  EXPECT_EQ(delayBadgeLook(600), (DelayBadgeLook{BadgeKind::text, "600 ms", "#C57F0A"}));
}

TEST(ExitCountry, FlagPaths) {
  EXPECT_EQ(flagAssetPath("US"), "assets/images/flags/us.png");
  EXPECT_EQ(flagAssetPath("de"), "assets/images/flags/de.png");
  // Two of these have length two and still fail: the dots would alter the path, and the last is
  // one accented letter in two UTF-8 bytes. The check is for ASCII letters, not just for length.
  for (const char* bad : {"usa", "u1", "", "..", "\xc3\xa9"}) EXPECT_FALSE(flagAssetPath(bad)) << bad;
  EXPECT_EQ(readExitCountryAnswer(" JP\n"), "JP");
  EXPECT_TRUE(isUrlTestOrFallback("URLTest"));
  EXPECT_TRUE(isUrlTestOrFallback("fallback"));
  EXPECT_FALSE(isUrlTestOrFallback("Selector"));
}

TEST(ExitCountry, TheAppShipsAFlagForEveryCountryCode) {
  ProxyLooks looks;
  for (const char* code : {"US", "de", "jp", "GB", "cn"}) {
    const QString source = looks.flagSource(code);
    ASSERT_FALSE(source.isEmpty()) << code;
    const QImage flag(source.mid(3));  // "qrc:/..." as ":/..."
    // A picture that fails to load has size 0 x 0, so the size also proves that the resource
    // exists.
    EXPECT_EQ(flag.size(), QSize(64, 48)) << code;
  }
  // Two letters without a country, and no code at all: no picture.
  EXPECT_EQ(looks.flagSource("qq"), "");
  EXPECT_EQ(looks.flagSource("usa"), "");
}

// ---- Delay tests over a stand-in core ----

// A core whose answers the test gives, one completion per request.
struct FakeCore {
  // Proxy and URL of each request in call order, noted before the request waits for its answer.
  std::vector<std::pair<std::string, std::string>> asked;
  // Keyed by proxy name and created on first use; a test completes the entry to answer the request
  // waiting on it.
  std::map<std::string, core::Completion<std::optional<std::int64_t>>> pending;
  int sorts = 0;
  std::vector<f::Group> groups;
  std::optional<f::Profile> profile;
  std::vector<f::Delay> stored;

  DelayTestServices services() {
    DelayTestServices s;
    s.readGroups = [this] { return groups; };
    s.readCurrentProfile = [this] { return profile; };
    s.readRealTestUrl = [](const std::optional<std::string>& u) {
      return u && !u->empty() ? *u : std::string("http://app.test/");
    };
    // Keeps each record in order instead of overwriting, so both the 0 written at the start and
    // the later result can be seen.
    s.setDelayData = [this](const f::Delay& d) { stored.push_back(d); };
    s.testDelay = [this](std::string proxy, std::string url) -> QCoro::Task<krav::Result<f::Delay>> {
      asked.emplace_back(proxy, url);
      // The copy waits on the same completion as the map's entry, so completing that entry resumes
      // this coroutine.
      auto c = pending[proxy];
      auto v = co_await c;
      // No value stands for a failed request, which the delay test then records as -1.
      if (!v) co_return krav::Error::New("no answer");
      co_return f::Delay{.name = proxy, .url = url, .value = *v};
    };
    s.incrementSortNum = [this] { ++sorts; };
    return s;
  }
};

TEST(DelayTests, TwoHundredFiftyAtOnceRepeatsOnceSortedOnce) {
  FakeCore core;
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) names.push_back("n" + std::to_string(i));
  names.push_back("n3");  // twice: tested once
  bool done = false;
  // Everything is passed as a parameter because a coroutine keeps its parameters in its frame,
  // while captures would be gone with this temporary lambda. The references are to locals that
  // outlive the run.
  core::detach([](FakeCore& core, std::vector<std::string> names, bool& done) -> QCoro::Task<void> {
    co_await testProxiesDelay(core.services(), names, std::nullopt);
    done = true;
  }(core, names, done));
  // Every request is out before any answer.
  EXPECT_EQ(core.asked.size(), 250u);
  // The 0 is what the looks show as testing, so every proxy changes state before the first answer.
  EXPECT_EQ(core.stored.size(), 250u);  // 0 for each
  EXPECT_EQ(core.asked[0].second, "http://app.test/");
  // Answers n0 to n248 and leaves n249 open, to show that one outstanding request holds back both
  // the end and the sort.
  for (int i = 0; i < 249; ++i) core.pending["n" + std::to_string(i)].complete(100 + i);
  EXPECT_FALSE(done);
  EXPECT_EQ(core.sorts, 0);
  core.pending["n249"].complete(std::nullopt);  // a failure records -1
  // Completing resumes the waiting coroutine inside the call, so the result can be checked without
  // running a scheduler.
  EXPECT_TRUE(done);
  EXPECT_EQ(core.sorts, 1);
  EXPECT_EQ(core.stored.back().name, "n249");
  EXPECT_EQ(core.stored.back().value, -1);
}

TEST(DelayTests, AnEmptyListSortsOnceAndNestedGroupsTestTheirMember) {
  FakeCore core;
  core.groups = {group("Inner", {"a", "b"})};
  core.groups[0].testUrl = "http://inner.test/";
  f::Profile p;
  p.selectedMap.set("Inner", "b");
  core.profile = p;
  core::detach(testProxiesDelay(core.services(), {}, std::nullopt));
  // With nothing to test the run still ends with its one sort.
  EXPECT_EQ(core.sorts, 1);
  core::detach(testProxyDelay(core.services(), "Inner", std::string("http://outer.test/")));
  ASSERT_EQ(core.asked.size(), 1u);
  // Inner is a group, so its selected member b is tested, and the group's own URL wins over the
  // one passed in.
  EXPECT_EQ(core.asked[0], (std::pair<std::string, std::string>{"b", "http://inner.test/"}));
}

TEST(DelayTests, TwoPressesStartOneTestAndAFailureGivesTheButtonBack) {
  DelayTestGate gate;
  int runs = 0, done = 0;
  core::Completion<bool> finish;
  auto test = [&]() -> QCoro::Task<void> {
    ++runs;
    bool fail = co_await finish;
    // The gate has to absorb this: the test expects it free again and the finish callback run,
    // with no exception reaching complete's caller.
    if (fail) throw std::runtime_error("core gone");
  };
  EXPECT_TRUE(gate.press(test, [&] { ++done; }));
  EXPECT_FALSE(gate.press(test, [&] { ++done; }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(gate.busy());
  finish.complete(true);
  EXPECT_FALSE(gate.busy());
  // Only the accepted press gets its callback; the one passed with the refused press is dropped.
  EXPECT_EQ(done, 1);
  // The old completion is already answered, so the second run gets a fresh one to wait on.
  finish = {};
  EXPECT_TRUE(gate.press(test));
  EXPECT_EQ(runs, 2);
}

TEST(NodeList, SyncAndSpinnerFlags) {
  FakeCore core;
  // Shared ownership lets a running coroutine keep the flags while it waits.
  auto page = std::make_shared<NodeListFlags>();
  std::vector<std::string> toasts;
  int restarts = 0;
  SyncServices s;
  s.isStart = [] { return false; };
  s.toast = [&](const std::string& kind, const std::string& key) { toasts.push_back(kind + ":" + key); };
  s.restartCore = [&](bool) -> QCoro::Task<krav::Status> {
    ++restarts;
    co_return krav::Status{};
  };
  // Until the panel provides its sync there is nothing to sync.
  core::detach(syncSubscriptionNow(s, page));
  EXPECT_EQ(toasts, std::vector<std::string>{"error:panelRefreshFailed"});
  EXPECT_FALSE(page->syncing);
  // Returns its own argument, so the success toast below also proves that the sync is called with
  // force set.
  s.panelSyncNow = [](bool force) -> QCoro::Task<bool> { co_return force; };
  core::detach(syncSubscriptionNow(s, page));
  EXPECT_EQ(toasts.back(), "success:panelSyncSuccess");
  // One restart over both syncs, and it happens although isStart answers false.
  EXPECT_EQ(restarts, 1);
  // A second press while a test runs does nothing.
  core::detach(runDelayTestWithSpinner(core.services(), page, {"a"}, std::nullopt));
  EXPECT_TRUE(page->testing);
  core::detach(runDelayTestWithSpinner(core.services(), page, {"a"}, std::nullopt));
  // The refused press sends no second request for a.
  EXPECT_EQ(core.asked.size(), 1u);
  core.pending["a"].complete(10);
  EXPECT_FALSE(page->testing);
}

// ---- Selection ----

TEST(Selection, SelectorStoresUrlTestUnfixesLoadBalanceRefuses) {
  std::map<std::string, std::string> stored;
  std::vector<std::string> sent, told;
  SelectServices s;
  // No entry and an empty entry are different here: the first is never chosen, the second is what
  // an unfixed group leaves behind.
  s.readStoredChoice = [&](const std::string& g) -> std::optional<std::string> {
    auto it = stored.find(g);
    return it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  s.updateCurrentSelectedMap = [&](const std::string& g, const std::string& p) { stored[g] = p; };
  s.scheduleChangeProxy = [&](const std::string& g, const std::string& p) { sent.push_back(g + "=" + p); };
  s.notifyMessage = [&](const std::string& m) { told.push_back(m); };
  s.notSelectedTip = "The current proxy group cannot be selected.";
  selectProxy(s, f::GroupType::Selector, "S", "a");
  selectProxy(s, f::GroupType::Selector, "S", "a");  // a Selector keeps its pick
  selectProxy(s, f::GroupType::URLTest, "U", "b");
  selectProxy(s, f::GroupType::URLTest, "U", "b");  // picked again: unfixed
  selectProxy(s, f::GroupType::LoadBalance, "L", "c");
  // The Selector sends its pick both times. The URLTest group sends an empty name on the repeated
  // pick, which gives the choice back to the group, and the LoadBalance group sends nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{"S=a", "S=a", "U=b", "U="}));
  EXPECT_EQ(stored["U"], "");
  // Uses count because indexing the map would create the very entry whose absence is checked.
  EXPECT_EQ(stored.count("L"), 0u);
  EXPECT_EQ(told, std::vector<std::string>{s.notSelectedTip});
}

// ---- Exit countries ----

struct Lookups {
  std::vector<std::string> started;
  // A list per name, since the same proxy can be looked up again after an empty or failed answer.
  std::map<std::string, std::vector<core::Completion<krav::Result<std::string>>>> open;
  ExitCountryLoader::Lookup lookup() {
    return [this](std::string name) -> QCoro::Task<krav::Result<std::string>> {
      started.push_back(name);
      core::Completion<krav::Result<std::string>> c;
      open[name].push_back(c);
      co_return co_await c;
    };
  }
  void answer(const std::string& name, krav::Result<std::string> r) {
    auto c = open[name].front();
    // Taken out before it is completed, because the waiter resumes inside complete and may at once
    // start a new lookup for the same name, as the card's second try does.
    open[name].erase(open[name].begin());
    c.complete(std::move(r));
  }
};

TEST(ExitCountryLoader, EightAtATimeMergedCachedInOrder) {
  Lookups l;
  ExitCountryLoader loader(l.lookup());
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) loader.request("p" + std::to_string(i), [&got](const std::string& c) { got.push_back(c); });
  loader.request("p9", [&got](const std::string& c) { got.push_back("again:" + c); });  // merged while queued
  EXPECT_EQ(loader.running(), 8);
  // Requests p0 to p7 take the eight slots; p8 and p9 wait, and the second request for p9 joins
  // the one in the queue, so two are queued, not three.
  EXPECT_EQ(l.started.size(), 8u);
  EXPECT_EQ(loader.queued(), 2u);
  l.answer("p0", std::string("DE"));
  EXPECT_EQ(l.started.back(), "p8");  // first in, first out
  l.answer("p1", krav::Error::New("timeout"));  // a failure frees its slot
  EXPECT_EQ(l.started.back(), "p9");
  // Both freed slots were refilled, leaving p2 to p9 running.
  EXPECT_EQ(loader.running(), 8);
  l.answer("p9", std::string("JP"));
  // A failure reaches its caller as an empty string, and the merged callbacks for p9 run in the
  // order they were added, from one lookup.
  EXPECT_EQ(got, (std::vector<std::string>{"DE", "", "JP", "again:JP"}));
  EXPECT_EQ(l.started.size(), 10u);
  // Cached: at once, no lookup; the failed one asks again.
  std::string now;
  loader.request("p0", [&now](const std::string& c) { now = c; });
  // The callback ran inside request, before it returned.
  EXPECT_EQ(now, "DE");
  EXPECT_EQ(loader.cache().count("p1"), 0u);
  // With p9 answered seven lookups are running, so this one finds a free slot and starts at once.
  loader.request("p1", [](const std::string&) {});
  EXPECT_EQ(l.started.back(), "p1");
}

TEST(ExitCountryLoader, ACardTriesOnceMoreWhenAskedDuringAnEmptyAnswer) {
  Lookups l;
  ExitCountryLoader loader(l.lookup());
  int rebuilds = 0;
  ExitCountryCard card(loader, "hk", "Shadowsocks", [&] { ++rebuilds; });
  card.load();
  // Starts no lookup of its own but leaves a mark that makes the empty answer below lead to one
  // more try.
  card.load();  // while loading: pending
  EXPECT_EQ(l.started.size(), 1u);
  l.answer("hk", std::string(""));  // empty, not cached: one more try
  EXPECT_EQ(l.started.size(), 2u);
  l.answer("hk", std::string("HK"));
  EXPECT_EQ(card.exitCountry(), "HK");
  // The empty answer rebuilt nothing; only the country did.
  EXPECT_EQ(rebuilds, 1);
  card.load();  // known: nothing
  EXPECT_EQ(l.started.size(), 2u);
  // A group that picks its own member gets no lookup, so this load leaves the count at two.
  ExitCountryCard auto_(loader, "auto", "URLTest", {});
  auto_.load();
  EXPECT_EQ(l.started.size(), 2u);
}

// ---- The page's models ----

TEST(ProxiesModel, DelaysChangeOnlyTheirRowsAndTheListFollowsTheUnfoldSet) {
  Fixture fx;
  f::Profile profile;
  profile.id = 1;
  profile.currentGroupName = "Sel";
  fx.c.notifier(state::profilesProvider).setState({profile});
  fx.c.notifier(state::currentProfileIdProvider).setState(std::int64_t{1});
  fx.c.notifier(state::groupsProvider).setState({group("Sel", {"a", "b", "c"}), group("Auto", {"a", "b"}, f::GroupType::URLTest)});
  auto hubServices = std::make_shared<ProxiesPageServices>();
  // The hub outlives the test but holds plain pointers and lambdas into this fixture, so uninstall
  // has to run before the fixture goes.
  hubServices->container = &fx.c;
  hubServices->scheduler = fx.s.get();
  hubServices->updateCurrentUnfoldSet = [&](const f::OrderedSet<std::string>& set) {
    // Starts from the profile as it is now and changes only the unfold set, so other edits made
    // since are kept.
    auto current = fx.c.read(state::currentProfileProvider);
    ASSERT_TRUE(current.has_value());
    auto p = *current;
    p.unfoldSet = set;
    fx.c.notifier(state::profilesProvider).setState({p});
  };
  ProxiesPageHub::instance().install(hubServices);
  ProxiesController controller;
  // Both testers are attached before activation, so the first fill is checked too; any breach of
  // the model rules aborts the run.
  QAbstractItemModelTester cardsTester(&controller.cardsModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester listTester(&controller.listModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  controller.setActive(true);
  fx.s->runPending();
  EXPECT_EQ(controller.groupNames(), (QStringList{"Sel", "Auto"}));
  EXPECT_EQ(controller.currentIndex(), 0);
  auto& cards = controller.cardsModel();
  ASSERT_EQ(cards.rowCount(), 3);
  // The count after the first fill; a new delay must update rows in place, since a reset would
  // rebuild every card.
  const int resets = cards.resets();
  int changedRows = 0;
  QObject::connect(&cards, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& a, const QModelIndex& b) { changedRows += b.row() - a.row() + 1; });
  // Delays are stored per proxy and URL, so the test uses the URL the page resolves for a group
  // without its own.
  const std::string url = fx.c.read(state::realTestUrlProvider(std::nullopt));
  fx.c.notifier(state::delayDataSourceProvider).setDelay(f::Delay{.name = "b", .url = url, .value = 640});
  EXPECT_EQ(cards.resets(), resets);
  EXPECT_EQ(changedRows, 1);
  EXPECT_EQ(cards.data(cards.index(1), ProxyCardsModel::BadgeTextRole).toString(), QStringLiteral("640 ms"));
  // The proxy without a delay keeps the button that starts a test.
  EXPECT_EQ(cards.data(cards.index(0), ProxyCardsModel::BadgeKindRole).toString(), QStringLiteral("button"));

  // The list style: headers only until a group is unfolded.
  controller.setStyle("type", "list");
  EXPECT_FALSE(controller.isTab());
  // Two groups, each with a header and a spacer.
  EXPECT_EQ(controller.listModel().rowCount(), 4);
  controller.toggleGroup("Sel");
  EXPECT_EQ(controller.listModel().rowCount(), 4 + 4);  // 3 cards in 2 columns: 2 rows, each with its spacer
  // An unknown value name leaves the setting as it was.
  controller.setStyle("type", "nonsense");  // refused
  EXPECT_FALSE(controller.isTab());
  ProxiesPageHub::instance().uninstall();
}

}  // namespace
}  // namespace tarvix::pages::proxies
