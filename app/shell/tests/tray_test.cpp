/*
 * Checks the choice of icon, the drawing of AppTray and the way TrayHost gathers state changes
 * into redraws. TrayCase holds one tray with counting actions and a state container; the host
 * cases change the container, turn the event loop and read the tray's redraw count. The tray
 * belongs to the fixture and outlives the hosts, so it can still be inspected after a release.
 */
#include "foundation/logging.hpp"
#include "l10n/l10n_delegate.hpp"
#include "shell/tray.hpp"
#include "shell/tests/shell_testing.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QFileInfo>

namespace tarvix::shell {
namespace {

using namespace testing;

TEST(Tray, IconByRunState) {
  struct Case {
    bool start, tun;
    const char* path;
  };
  for (auto c : {Case{false, false, "assets/images/icon/status_1.ico"}, Case{false, true, "assets/images/icon/status_1.ico"},
                 Case{true, false, "assets/images/icon/status_2.ico"}, Case{true, true, "assets/images/icon/status_3.ico"}}) {
    EXPECT_EQ(trayIconPath(c.start, c.tun), c.path);
  }
}

class TrayCase : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    l10n::load(l10n::Locale{"en", std::nullopt});
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (auto* a : tray.menu()->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
  }
  int shows = 0, exits = 0, clicks = 0;
  // The actions capture this and run on a click, long after the counters above are set up. Texts
  // are read in update(), so SetUp can load the language after the tray is built.
  AppTray tray{TrayActions{.show = [this] { ++shows; }, .exit = [this] { ++exits; }, .afterMenuClick = [this] { ++clicks; }}};
  std::shared_ptr<state::Scheduler> scheduler = state::makeQtScheduler();
  state::Container container{{}, scheduler};
  fs::path dir = testDir("tray");
  foundation::AppLogger logger{[this]() -> krav::Result<std::string> { return dir.string(); }};
};

TEST_F(TrayCase, DrawsIconTooltipMenuAndRelabels) {
  foundation::TrayState s;
  tray.update(s);
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Tessarvind");
  // The icon must really lie in the data folder beside the test program, or this fails.
  EXPECT_TRUE(QFileInfo(QString::fromStdString(tray.iconFile())).isFile()) << tray.iconFile();
  EXPECT_FALSE(tray.icon()->icon().isNull());
  EXPECT_EQ(labels(), (std::vector<std::string>{"Show", "-", "Exit"}));
  l10n::load(l10n::Locale{"ru", std::nullopt});
  // Labels are taken from the language at each update, so the new one shows after this call.
  tray.update(s);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Показать", "-", "Выход"}));
  // Menu items run their action, then the render wake-up.
  tray.menu()->actions().back()->trigger();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(clicks, 1);
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(shows, 1);
  tray.destroy();
  EXPECT_EQ(tray.icon(), nullptr);
}

TEST_F(TrayCase, BurstRedrawsAtMostTwice) {
  TrayHost host(container, tray, logger);
  // Start of the proxy: run state, port and mode change together.
  auto& patch = container.notifier(state::patchVortaConfigProvider);
  container.notifier(state::runTimeProvider).setState(std::int64_t{1});
  patch.setState(patch.state().with(&foundation::VortaConfig::mixedPort, std::int64_t{7999}));
  patch.setState(patch.state().with(&foundation::VortaConfig::mode, foundation::Mode::global));
  ASSERT_TRUE(pumpUntil([&] { return !host.busy() && tray.redraws() > 0; }));
  pumpUntil([] { return false; }, 100ms);
  // The first change starts a redraw that waits for the next loop turn; changes during that wait
  // set one pending flag, however many they are. That gives one redraw and at most one more.
  EXPECT_GE(tray.redraws(), 1);
  EXPECT_LE(tray.redraws(), 2);
  EXPECT_NE(tray.iconFile().find("status_2.ico"), std::string::npos);
}

// Created idle; gone in the middle of a redraw, it stops listening and the
// redraw under way never reaches the tray.
TEST_F(TrayCase, ReleasedDuringARedrawDrawsNoMore) {
  ReleaseSteps steps("TrayHost");
  {
    TrayHost host(container, tray, logger);
    EXPECT_FALSE(host.busy());
    EXPECT_FALSE(host.pending());
    container.notifier(state::runTimeProvider).setState(std::int64_t{1});
    // Busy at once, but the drawing waits for a loop turn, and none happens before the block ends.
    // The host is thus destroyed with its redraw suspended.
    EXPECT_TRUE(host.busy());
  }
  EXPECT_EQ(steps.parts, (std::vector<std::string>{"trayState", "redrawLoop", "base"}));
  container.notifier(state::runTimeProvider).setState(std::nullopt);
  pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(tray.redraws(), 0);
}

}  // namespace
}  // namespace tarvix::shell
