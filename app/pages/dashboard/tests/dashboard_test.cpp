// The dashboard: the column and placement rules, the cards' texts as one
// table, the board model over a real container (stored order, platform
// lists, add and restart rules), the cards' inputs, the start button's
// debounce and the memory figure, all on a manual scheduler.
#include "foundation/helpers.hpp"
#include "pages/dashboard/board.hpp"
#include "pages/dashboard/dashboard_qml.hpp"
#include "state/layout.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvix::pages::dashboard {
namespace {

using namespace std::chrono_literals;
namespace f = foundation;
using W = f::DashboardWidget;

// QCoreApplication keeps a reference to argc and the argv array, so both are static and outlive
// this call. A process may hold one application object, so an existing instance is reused; the one
// made here is left to the end of the process.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "dashboard_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                             : new QCoreApplication(argc, argv);
  return *a;
}

// The scheduler is declared before the container because the container takes it in its
// initializer. The services hold pointers and lambdas into this object, so a test declares the
// fixture first and the models after it, which destroys the models first. Time stands still until
// a test calls advance or runPending.
struct Fixture {
  Fixture() { app(); }
  std::shared_ptr<state::ManualScheduler> s = std::make_shared<state::ManualScheduler>();
  // The app's start values (the 30-sample speed list among them).
  state::Container c{state::runtimeOverrides(state::startAppState(f::Brightness::light, 10)), s};
  std::vector<std::pair<bool, bool>> statusCalls;
  std::vector<std::string> groups;
  int restarts = 0;
  int gcs = 0;
  // Read at the moment coreMemory is called, so a test can change the answer between two
  // refreshes. The reply comes synchronously, inside the call.
  std::optional<std::string> coreAnswer = "1000";
  DashboardServices services(f::SupportPlatform platform = f::SupportPlatform::Windows) {
    return DashboardServices{
        .container = &c,
        .scheduler = s.get(),
        .platform = platform,
        .restartCore = [this] { ++restarts; },
        .updateStatus = [this](bool start, bool notInit) { statusCalls.emplace_back(start, notInit); },
        .forceGc = [this] { ++gcs; },
        .coreMemory = [this](std::function<void(std::optional<std::string>)> done) { done(coreAnswer); },
        .setCurrentGroup = [this](const std::string& g) { groups.push_back(g); },
        .appMemory = [] { return std::int64_t{2048}; }};
  }
  // Replaces the widget list and keeps the other settings, because the update starts from a copy
  // of the current ones. It goes past the board, so kinds a platform lacks can be stored too.
  void store(std::vector<W> widgets) {
    c.notifier(state::appSettingProvider).updateState([&](f::AppSettingProps p) {
      p.dashboardWidgets = widgets;
      return p;
    });
  }
  std::vector<W> stored() { return c.read(state::appSettingProvider).dashboardWidgets; }
};

TEST(DashboardLayout, ColumnsFollowTheContentWidth) {
  struct Case {
    double width;
    int columns;
  };
  // The cases fit four columns for each started 280 of width, with 8 as the floor: 840 is exactly
  // 3 x 280 and gives 12, while 841 starts a fourth step and gives 16. Zero, negative, NaN and
  // infinite widths fall back to 8.
  const Case cases[] = {{300, 8}, {600, 12}, {841, 16}, {560, 8}, {840, 12}, {1120, 16}, {1121, 20},
                        {0, 8},   {-5, 8},   {std::nan(""), 8}, {std::numeric_limits<double>::infinity(), 8}};
  for (const auto& c : cases) EXPECT_EQ(dashboardColumns(c.width), c.columns) << c.width;
}

TEST(DashboardLayout, HeightsAndSpacingFollowTheTextScale) {
  EXPECT_DOUBLE_EQ(dashboardSpacing(1.0), 14);
  EXPECT_DOUBLE_EQ(dashboardSpacing(1.1), 14);  // never grows
  // Spacing shrinks more slowly than the text: a scale of 0.8 takes off a tenth (12.6), not a
  // fifth.
  EXPECT_DOUBLE_EQ(dashboardSpacing(0.8), 14 * 0.9);
  EXPECT_DOUBLE_EQ(dashboardCardHeight(1, 1.0), 160);
  // A card of two units also covers the gap between them, so it is 2 x 174 - 14 = 334 high and
  // lines up with two stacked single cards. Without a clamp, zero units would come out as -14.
  EXPECT_DOUBLE_EQ(dashboardCardHeight(2, 1.0), 2 * 174 - 14);
  // A single card grows by 8, not by the full tenth: 168 at scale 1.1, so two units are 2 x 182 -
  // 14 = 350.
  EXPECT_DOUBLE_EQ(dashboardCardHeight(2, 1.1), 2 * (168 + 14) - 14);
  EXPECT_DOUBLE_EQ(dashboardCardHeight(0, 1.0), 0);  // never negative
}

TEST(DashboardLayout, TheDefaultBoardOnEightColumns) {
  Board b = placeBoard(f::defaultDashboardWidgets(), 500, 1.0);
  ASSERT_EQ(b.columns, 8);
  ASSERT_EQ(b.places.size(), 7u);
  // A missing card records a failure but still returns an empty place, so the remaining checks run
  // and report as well.
  auto at = [&](W w) {
    for (const auto& p : b.places)
      if (p.widget == w) return p;
    ADD_FAILURE() << "missing";
    return BoardPlace{};
  };
  // The distance from one row to the next at scale 1.0: a card of 160 and its gap of 14. Row n
  // therefore starts at n x 174.
  const double unit = 160 + 14;
  EXPECT_EQ(at(W::networkSpeed).column, 0);
  EXPECT_DOUBLE_EQ(at(W::networkSpeed).y, 0);
  EXPECT_EQ(at(W::networkSpeed).span, 8);
  EXPECT_EQ(at(W::systemProxyButton).column, 0);
  EXPECT_EQ(at(W::tunButton).column, 4);
  // The speed card fills all eight columns for two units, so the next free row starts at 2 x 174 =
  // 348.
  EXPECT_DOUBLE_EQ(at(W::systemProxyButton).y, 2 * unit);
  EXPECT_DOUBLE_EQ(at(W::tunButton).y, 2 * unit);
  EXPECT_EQ(at(W::outboundMode).column, 0);
  EXPECT_EQ(at(W::networkDetection).column, 4);
  EXPECT_DOUBLE_EQ(at(W::outboundMode).y, 3 * unit);
  EXPECT_DOUBLE_EQ(at(W::networkDetection).y, 3 * unit);
  // Cards go where the columns are free soonest, not row by row. networkDetection ends after one
  // unit, so this card starts at 4 x 174 = 696, while columns 0 to 3 stay taken by outboundMode
  // until 5 x 174 = 870.
  EXPECT_EQ(at(W::trafficUsage).column, 4);  // under networkDetection
  EXPECT_DOUBLE_EQ(at(W::trafficUsage).y, 4 * unit);
  EXPECT_EQ(at(W::intranetIp).column, 0);  // under outboundMode
  EXPECT_DOUBLE_EQ(at(W::intranetIp).y, 5 * unit);
  // Six rows without the gap after the last one: 6 x 174 - 14 = 1030.
  EXPECT_DOUBLE_EQ(b.height, 6 * unit - 14);
  // 12 columns: the two switches stack beside the speed card.
  Board wide = placeBoard(f::defaultDashboardWidgets(), 700, 1.0);
  EXPECT_EQ(wide.columns, 12);
  // The places keep the order of the widget list, so indexes 1 and 2 are the two switches. The
  // speed card takes columns 0 to 7 and leaves four free, enough for one switch at y 0 and the
  // other at 174; together they match its two units.
  EXPECT_EQ(wide.places[1].column, 8);
  EXPECT_EQ(wide.places[2].column, 8);
  EXPECT_DOUBLE_EQ(wide.places[2].y, unit);
  EXPECT_EQ(wide.places[3].column, 0);  // outboundMode under the speed card
}

TEST(DashboardLayout, PlatformListsDecideWhatIsShownAndOffered) {
  for (auto platform : {f::SupportPlatform::Windows, f::SupportPlatform::Linux}) {
    auto shown = shownWidgets({W::vpnButton, W::networkSpeed, W::tunButton}, platform);
    // Filtering drops the VPN card and keeps the stored order of the others.
    EXPECT_EQ(shown, (std::vector<W>{W::networkSpeed, W::tunButton}));
    auto addable = addableWidgets(shown, platform);
    EXPECT_EQ(std::count(addable.begin(), addable.end(), W::vpnButton), 0);
    EXPECT_EQ(addable.front(), W::outboundModeV2);  // declaration order
    // A card is offered when the platform has it and it is not shown yet. With two cards shown,
    // seven are left, and the VPN card is not among them.
    EXPECT_EQ(addable.size(), 7u);
  }
  EXPECT_EQ(shownWidgets({W::vpnButton}, f::SupportPlatform::Android), std::vector<W>{W::vpnButton});
  // The two lists complement each other: once every kind the platform has is shown, nothing
  // remains to add.
  EXPECT_TRUE(addableWidgets(shownWidgets(allDashboardWidgets(), f::SupportPlatform::Windows),
                             f::SupportPlatform::Windows)
                  .empty());
}

// The cards' texts: byte counts, speeds, flags and the run time.
TEST(DashboardFormats, OneTable) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Joins value and unit with a bar, so one string comparison checks both halves.
  auto show = [](double b) {
    auto t = f::toTrafficShow(b);
    return t.value + "|" + t.unit;
  };
  // Sizes step by 1024 and drop a zero fraction: 1536 / 1024 gives 1.5, but 20480 / 1024 gives 20.
  // A two-letter code becomes a pair of regional indicator symbols, U and S giving U+1F1FA and
  // U+1F1F8; other input comes back unchanged. Run times are in milliseconds and round down:
  // 3661000 is 3600 + 60 + 1 seconds, so 01:01:01. From 100 hours on, the text stays at 99:59:59.
  const Case cases[] = {
      {show(0), "0|B"},
      {show(1023), "1023|B"},
      {show(1024), "1|KB"},
      {show(1536), "1.5|KB"},
      {show(20480), "20|KB"},
      {show(1024.0 * 1024 * 1024 * 1024), "1|TB"},
      {show(2048.0 * 1024 * 1024 * 1024 * 1024), "2048|TB"},  // stays in TB
      {speedText(1536, 20480), "\u2191 1.5KB/s   \u2193 20KB/s"},
      {speedText(0, 0), "\u2191 0B/s   \u2193 0B/s"},
      {flagText("us"), flagText("US")},
      {flagText("US"), "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8"},
      {flagText("usa"), "usa"},
      {flagText(""), ""},
      {flagText("1a"), "1a"},
      {formatUptime(std::nullopt), "00:00:00"},
      {formatUptime(0), "00:00:00"},
      {formatUptime(-5000), "00:00:00"},
      {formatUptime(999), "00:00:00"},
      {formatUptime(3661000), "01:01:01"},
      {formatUptime(std::int64_t(99) * 3600000 + 59 * 60000 + 59999), "99:59:59"},
      {formatUptime(std::int64_t(100) * 3600000), "99:59:59"},
      {formatUptime(std::int64_t(1000) * 3600000), "99:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DashboardBoard, ShowsTheStoredOrderAndStoresChanges) {
  Fixture fx;
  fx.store({W::memoryInfo, W::vpnButton, W::networkSpeed});
  DashboardBoard board(fx.services());
  // Checks the model's rows and signals during every change below, and aborts the run at the first
  // breach of the item model contract.
  QAbstractItemModelTester tester(&board, QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_EQ(board.kinds(), (QStringList{"memoryInfo", "networkSpeed"}));  // no VPN card
  // Rows count the shown cards, not the stored ones: networkSpeed is third in the settings but row
  // 1 here, because the VPN card is left out.
  EXPECT_EQ(board.data(board.index(1), DashboardBoard::SpanRole).toInt(), 8);
  EXPECT_EQ(board.data(board.index(1), DashboardBoard::UnitsRole).toInt(), 2);
  EXPECT_FALSE(board.addable().contains("vpnButton"));
  EXPECT_TRUE(board.addable().contains("trafficUsage"));

  // The grid reports the shown list on creation: the unavailable kind
  // drops out of the stored list then.
  board.saveOrder(board.kinds());
  EXPECT_EQ(fx.stored(), (std::vector<W>{W::memoryInfo, W::networkSpeed}));
  // The counter follows writes, not calls. The first call writes although the shown order is the
  // same, since the stored list still held the VPN card; the second finds both lists equal.
  EXPECT_EQ(board.saves(), 1);
  board.saveOrder(board.kinds());  // unchanged: nothing written
  EXPECT_EQ(board.saves(), 1);

  // A drag, then an add; unknown names and VPN never reach the settings.
  board.saveOrder({"networkSpeed", "memoryInfo", "bogus", "vpnButton", "memoryInfo"});
  // Five names shrink to two: the unknown one, the one this platform lacks and the second
  // memoryInfo are dropped, and the first occurrence sets the position.
  EXPECT_EQ(fx.stored(), (std::vector<W>{W::networkSpeed, W::memoryInfo}));
  EXPECT_EQ(board.kinds(), (QStringList{"networkSpeed", "memoryInfo"}));
  // Adding a card has no call of its own here: the whole new order is handed over with the extra
  // name at its end.
  board.saveOrder({"networkSpeed", "memoryInfo", "trafficUsage"});
  EXPECT_EQ(board.kinds().last(), "trafficUsage");
  EXPECT_FALSE(board.addable().contains("trafficUsage"));

  // Every available kind on the board: nothing to add; one removed: back.
  QStringList all;
  // This list includes the VPN card, which saveOrder filters out again. fromUtf8 gets a bare
  // pointer and reads up to a terminating null, so the name's storage must end with one.
  for (auto w : allDashboardWidgets()) all << QString::fromUtf8(f::enumName(w).data());
  board.saveOrder(all);
  EXPECT_TRUE(board.addable().isEmpty());
  all.removeAll("intranetIp");
  board.saveOrder(all);
  EXPECT_EQ(board.addable(), QStringList{"intranetIp"});
}

TEST(DashboardBoard, ColumnsComeFromTheContentWidth) {
  Fixture fx;
  DashboardBoard board(fx.services());
  int told = 0;
  QObject::connect(&board, &DashboardBoard::layoutChanged, [&] { ++told; });
  for (auto [w, cols] : {std::pair{300.0, 8}, {600.0, 12}, {841.0, 16}}) {
    // The content width is the view width on a mobile view.
    fx.c.notifier(state::viewSizeProvider).setState(f::Size{.width = w, .height = 700});
    // The expected count is worked out from the container's content width, so the check holds
    // however that width is derived from the view size.
    EXPECT_EQ(board.columns(), dashboardColumns(fx.c.read(state::contentWidthProvider))) << w;
  }
  // Asks for at least one signal rather than an exact number, so extra notifications do not fail
  // the test.
  EXPECT_GE(told, 1);
  EXPECT_EQ(dashboardColumns(300), 8);
}

TEST(DashboardBoard, RestartAsksByTheCoreStatus) {
  Fixture fx;
  DashboardBoard board(fx.services());
  auto& status = fx.c.notifier(state::coreStatusProvider);
  status.setState(f::CoreStatus::connecting);
  // While the core is connecting, an empty prompt means there is nothing to ask, and the restart
  // below is ignored as well: the count stays 0.
  EXPECT_EQ(board.restartPrompt(), "");  // no dialog
  board.restartCore();
  EXPECT_EQ(fx.restarts, 0);
  status.setState(f::CoreStatus::connected);
  EXPECT_EQ(board.restartPrompt(), "forceRestartCoreTip");
  status.setState(f::CoreStatus::disconnected);
  EXPECT_EQ(board.restartPrompt(), "restartCoreTip");
  EXPECT_EQ(board.coreStatus(), "disconnected");
  // With the core disconnected the restart runs at once. restartCore does not ask by itself, so a
  // caller that wants a confirmation reads restartPrompt first.
  board.restartCore();
  EXPECT_EQ(fx.restarts, 1);
}

TEST(DashboardBoard, EditModeFlipsOnlyOnToggle) {
  Fixture fx;
  DashboardBoard board(fx.services());
  EXPECT_FALSE(board.editing());
  board.toggleEditMode();
  EXPECT_TRUE(board.editing());
  board.toggleEditMode();
  EXPECT_FALSE(board.editing());
  EXPECT_EQ(board.saves(), 0);  // entering and leaving store nothing by themselves
}

TEST(DashboardCards, SpeedSamplesBecomeChartPoints) {
  Fixture fx;
  DashboardCards cards(fx.services());
  EXPECT_EQ(cards.speedText().toStdString(), "\u2191 0B/s   \u2193 0B/s");
  auto pts = cards.speedPoints();
  ASSERT_EQ(pts.size(), 2);  // a flat chart through (0, 0) and (1, 0)
  EXPECT_EQ(pts[1].toMap()["x"].toDouble(), 1);
  EXPECT_EQ(pts[1].toMap()["y"].toDouble(), 0);
  auto& traffics = fx.c.notifier(state::trafficsProvider);
  // Forty samples go into a list bounded at 30, so those with up 10 to 39 remain and the newest
  // has up 39.
  for (int i = 0; i < 40; ++i) traffics.appendBounded(f::Traffic{.up = double(i), .down = 1536});
  pts = cards.speedPoints();
  // The 30 samples come on top of the two points of the flat chart, which makes 32, with x running
  // to 31. A point's height is upload plus download, so the last is 39 + 1536 = 1575.
  ASSERT_EQ(pts.size(), 32);  // 30 samples kept
  EXPECT_EQ(pts.last().toMap()["x"].toDouble(), 31);
  EXPECT_EQ(pts.last().toMap()["y"].toDouble(), 39 + 1536);
  EXPECT_EQ(cards.speedText().toStdString(), "\u2191 39B/s   \u2193 1.5KB/s");
}

TEST(DashboardCards, LocalAddressDetectionAndTotals) {
  Fixture fx;
  DashboardCards cards(fx.services());
  auto& ip = fx.c.notifier(state::localIpProvider);
  // The optional carries three states: no value means the lookup is still running, an empty string
  // means it found no address, and other text is the address itself.
  ip.setState(std::nullopt);
  EXPECT_EQ(cards.localIpState(), "loading");
  ip.setState(std::string());
  EXPECT_EQ(cards.localIpState(), "none");
  ip.setState(std::string("192.168.1.7"));
  EXPECT_EQ(cards.localIpState(), "address");
  EXPECT_EQ(cards.localIp(), "192.168.1.7");

  auto& detection = fx.c.notifier(state::networkDetectionProvider);
  // Loading and a known address are set together to show which wins. The country code is in lower
  // case on purpose, as the flag has to match the one for DE.
  detection.setState(f::NetworkDetectionState{.isLoading = true, .ipInfo = f::IpInfo{.ip = "1.2.3.4", .countryCode = "de"}});
  EXPECT_EQ(cards.detectionState(), "address");  // the address comes first
  EXPECT_EQ(cards.detectionFlag().toStdString(), flagText("DE"));
  detection.setState(f::NetworkDetectionState{.isLoading = true});
  EXPECT_EQ(cards.detectionState(), "loading");
  // Neither loading nor an address: this is how a finished but failed detection looks.
  detection.setState(f::NetworkDetectionState{.isLoading = false});
  EXPECT_EQ(cards.detectionState(), "timeout");

  fx.c.notifier(state::totalTrafficProvider).setState(f::Traffic{.up = 1536, .down = 0});
  EXPECT_EQ(cards.totalUpValue(), "1.5");
  EXPECT_EQ(cards.totalUpUnit(), "KB");
  EXPECT_EQ(cards.totalDownValue(), "0");
}

TEST(DashboardCards, SwitchesAndModeOnlyWriteSettings) {
  Fixture fx;
  DashboardCards cards(fx.services());
  cards.changeMode("global");
  EXPECT_EQ(fx.c.read(state::patchVortaConfigProvider).mode, f::Mode::global);
  EXPECT_EQ(fx.groups, std::vector<std::string>{"GLOBAL"});
  // Each accepted mode change also raises this counter by one, here from 0 to 1 and below to 2,
  // whether or not a group is named.
  EXPECT_EQ(fx.c.read(state::checkIpNumProvider), 1);
  cards.changeMode("direct");
  EXPECT_EQ(cards.mode(), "direct");
  EXPECT_EQ(fx.groups.size(), 1u);  // only global names the group
  EXPECT_EQ(fx.c.read(state::checkIpNumProvider), 2);
  cards.changeMode("");  // a choice of none is ignored
  EXPECT_EQ(cards.mode(), "direct");

  cards.setTunEnabled(true);
  EXPECT_TRUE(fx.c.read(state::patchVortaConfigProvider).tun.enable);
  EXPECT_TRUE(cards.tunEnabled());
  // The start value is read and then flipped, so the check does not depend on the default.
  const bool proxy = fx.c.read(state::networkSettingProvider).systemProxy;
  cards.setSystemProxy(!proxy);
  EXPECT_EQ(cards.systemProxy(), !proxy);
  cards.forceGc();
  EXPECT_EQ(fx.gcs, 1);
}

TEST(MemoryFigureTest, AppAloneUntilTheCoreIsConnectedThenBoth) {
  Fixture fx;
  DashboardCards cards(fx.services());
  auto& figure = MemoryFigure::instance();
  // The figure is one object for the whole process and may have been refreshed before, so the test
  // compares against this count instead of zero.
  const int before = figure.refreshes();
  cards.startMemory();
  cards.startMemory();  // one loop a process
  // The first refresh is queued on the scheduler rather than run inside startMemory. Two starts
  // still give one refresh.
  fx.s->runPending();
  EXPECT_EQ(figure.refreshes(), before + 1);
  EXPECT_EQ(figure.value(), 2048);
  // Connecting does not refresh the figure by itself. The core's share appears at the next tick,
  // two seconds after the last one, hence 1999 ms without a change and then 1 ms more.
  fx.c.notifier(state::coreStatusProvider).setState(f::CoreStatus::connected);
  fx.s->advance(1999ms);
  EXPECT_EQ(figure.refreshes(), before + 1);
  fx.s->advance(1ms);
  EXPECT_EQ(figure.refreshes(), before + 2);
  EXPECT_EQ(figure.value(), 2048 + 1000);
  // 3048 / 1024 is about 2.98, which shows as 3 after rounding.
  EXPECT_EQ(cards.memoryValue(), "3");  // 3048 B
  EXPECT_EQ(cards.memoryUnit(), "KB");
  fx.coreAnswer = std::string();  // empty counts as 0
  fx.s->advance(2s);
  EXPECT_EQ(figure.value(), 2048);
  // The answer must be a number as a whole: taking the leading 12 would give 2060 instead of 2048.
  fx.coreAnswer = std::string("12x");  // not a number: 0
  fx.s->advance(2s);
  EXPECT_EQ(figure.value(), 2048);
}

TEST(DashboardStartButton, PressesWithin300msGiveOneUpdateWithTheLastState) {
  Fixture fx;
  StartButtonModel button(fx.services());
  EXPECT_FALSE(button.started());
  EXPECT_FALSE(button.shown());  // no profiles
  // One profile, even an empty one, is enough for the button to appear.
  fx.c.notifier(state::profilesProvider).setState({f::Profile{}});
  EXPECT_TRUE(button.shown());

  // Three presses: the flag follows each at once, one call 300 ms after
  // the third with the state after it.
  button.press();
  EXPECT_TRUE(button.started());
  fx.s->advance(100ms);
  button.press();
  EXPECT_FALSE(button.started());
  fx.s->advance(100ms);
  button.press();
  // Each press restarts the wait. The presses fall at 0, 100 and 200 ms, so the call is due at 500
  // ms: at 499 nothing has happened yet.
  fx.s->advance(299ms);
  EXPECT_TRUE(fx.statusCalls.empty());
  fx.s->advance(1ms);
  ASSERT_EQ(fx.statusCalls.size(), 1u);
  EXPECT_EQ(fx.statusCalls[0], std::make_pair(true, true));  // started, not initialised

  // Two presses: one call with the state from before them.
  fx.c.notifier(state::initProvider).setState(true);
  button.press();
  fx.s->advance(150ms);
  button.press();
  fx.s->advance(300ms);
  // The button goes from on to off and back to on, and the call is still made: the wait merges
  // presses but does not check whether the final state differs from the last one sent. The second
  // value is false now because initProvider was set to true.
  ASSERT_EQ(fx.statusCalls.size(), 2u);
  EXPECT_EQ(fx.statusCalls[1], std::make_pair(true, false));
}

TEST(DashboardStartButton, FollowsTheRunStateAndShowsTheRunTime) {
  Fixture fx;
  StartButtonModel button(fx.services());
  EXPECT_EQ(button.uptime(), "00:00:00");
  // A run time set from outside, without a press, turns the button on. One hundred hours is just
  // past what the text can hold, so it shows the cap.
  fx.c.notifier(state::runTimeProvider).setState(std::int64_t(100) * 3600 * 1000);
  fx.s->runPending();  // after the frame
  EXPECT_TRUE(button.started());
  EXPECT_EQ(button.uptime(), "99:59:59");
  // No run time means stopped, which clears both the flag and the text.
  fx.c.notifier(state::runTimeProvider).setState(std::nullopt);
  fx.s->runPending();
  EXPECT_FALSE(button.started());
  EXPECT_EQ(button.uptime(), "00:00:00");
}

}  // namespace
}  // namespace tarvix::pages::dashboard
