// The app controller's own operations: the page label gated by attach,
// unique labels, the guarded run with its loading flag and messages, the
// debounced preferences save; and the proxy start and stop edge cases with
// the real core (stop while stopped, not initialised, the loop's pace, a
// start while the core is down).
#include "app_testing.hpp"

namespace tarvix::core {
namespace {

using namespace testing;

class AppBasics : public AppWorld {};

TEST_F(AppBasics, LabelsGuardedRunsAndTheDebouncedSave) {
  app.reset();
  int saves = 0;
  AppController fresh(AppControllerServices{.core = h.services,
                                            .controller = *controller,
                                            .codec = *codec,
                                            .profiles = *profiles,
                                            .global = *global,
                                            .saveConfig = [&](const f::Config&) { ++saves; }});
  h.subs.push_back(h.container.listen(state::currentPageLabelProvider,
                                      state::Listener<f::PageLabel>([](auto&, auto&) {})));
  const auto before = h.container.read(state::currentPageLabelProvider);
  const auto other = before == f::PageLabel::proxies ? f::PageLabel::logs : f::PageLabel::proxies;
  fresh.setCurrentPageLabel(other);
  EXPECT_EQ(h.container.read(state::currentPageLabelProvider), before);
  fresh.markAttached();
  fresh.setCurrentPageLabel(other);
  EXPECT_EQ(h.container.read(state::currentPageLabelProvider), other);

  // The same label again: "(1)", then "(2)".
  std::vector<std::string> labels;
  for (int i = 0; i < 3; ++i) labels.push_back(fresh.putProfile(*profiles::newProfile({}, std::string("Work"))).label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Work", "Work(1)", "Work(2)"}));

  // A failing task: logged, shown (short message when silent, dialog
  // otherwise), never passed on; the loading flag stays on for 1 s.
  auto& loading = state::loadingProvider(f::LoadingTag::proxies);
  h.subs.push_back(h.container.listen(loading, state::Listener<bool>([](auto&, auto&) {})));
  std::function<QCoro::Task<krav::Status>()> failing = []() -> QCoro::Task<krav::Status> {
    co_return krav::Error::New("boom");
  };
  auto r = h.run(fresh.controllerSafeRun(failing, f::LoadingTag::proxies, "Apply", true));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(h.container.read(loading));
  h.manual->advance(999ms);
  EXPECT_TRUE(h.container.read(loading));
  h.manual->advance(1ms);
  EXPECT_FALSE(h.container.read(loading));
  EXPECT_EQ(h.notices.notified.back(), "boom");
  EXPECT_NE(std::find(h.appLogs.begin(), h.appLogs.end(), "[APP] Apply ===> boom, "), h.appLogs.end());
  r = h.run(fresh.controllerSafeRun(failing, std::nullopt, "Apply", false));
  EXPECT_EQ(h.notices.dialogs.back(), "Apply|boom");

  // Ten saves within 600 ms: one write, 600 ms after the last.
  for (int i = 0; i < 10; ++i) {
    fresh.savePreferencesDebounced();
    h.manual->advance(50ms);
  }
  EXPECT_EQ(saves, 0);
  h.manual->advance(549ms);
  EXPECT_EQ(saves, 0);
  h.manual->advance(1ms);
  EXPECT_EQ(saves, 1);
}

TEST_F(AppBasics, AThrowingLoopTaskReachesTheReporter) {
  std::function<QCoro::Task<void>()> throwing = []() -> QCoro::Task<void> {
    throw std::runtime_error("tick exploded");
    co_return;
  };
  auto task = app->guardedTask("traffic tick", throwing);
  ASSERT_TRUE(h.run(task()));
  ASSERT_EQ(h.errors.reported.size(), 1u);
  EXPECT_EQ(h.errors.reported[0], "traffic tick failed: tick exploded");
}

class AppStartStop : public AppWorld {};

TEST_F(AppStartStop, StopWhileStoppedNotInitialisedTheLoopAndAStartWithoutACore) {
  startCore();
  // Stopping while stopped still clears, resets the traffic and asks for
  // an IP check.
  const auto checks = h.container.read(state::checkIpNumProvider);
  ASSERT_TRUE(h.run(app->updateStatus(false)));
  EXPECT_EQ(sent("stopListener"), 1u);
  EXPECT_EQ(sent("resetTraffic"), 1u);
  EXPECT_EQ(h.container.read(state::checkIpNumProvider), checks + 1);

  // Connected but not initialised: nothing happens.
  h.container.notifier(state::initProvider).setState(false);
  ASSERT_TRUE(h.run(app->updateStatus(true)));
  EXPECT_EQ(sent("setupConfig"), 0u);
  EXPECT_FALSE(app->readIsStart());
  h.container.notifier(state::initProvider).setState(true);

  // The first traffic sample at once, the next a second after the pass.
  ASSERT_TRUE(h.run(app->updateStatus(true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 10s));
  EXPECT_EQ(sent("startListener"), 1u);
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::trafficsProvider).list().size() == 1; }, 10s));
  h.manual->advance(999ms);
  h.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(h.container.read(state::trafficsProvider).list().size(), 1u);
  h.manual->advance(1ms);
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::trafficsProvider).list().size() == 2; }, 10s));
  ASSERT_TRUE(h.run(app->updateStatus(false)));

  // A start while the core is down restarts it; the restart's start
  // completes it.
  ASSERT_TRUE(h.run(controller->stopCore(false)));
  ASSERT_FALSE(controller->connector().isConnected());
  ASSERT_TRUE(h.run(app->updateStatus(true)));
  ASSERT_TRUE(advanceUntil([&] { return app->readIsStart() && !app->isRestarting(); }, 60s)) << h.logText();
  EXPECT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected);
  EXPECT_EQ(sent("startListener"), 2u);
}

}  // namespace
}  // namespace tarvix::core

namespace tarvix::core {
namespace {

TEST(HelperLogFile, TheLast12LinesWithLocalTimes) {
  krav::testsupport::TempDir dir{"tarvix-helper-log"};
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "1700000000" + fmt::format("{:03}", i) + " line " + std::to_string(i) + "  \n\n";
  krav::testsupport::WriteFile(dir / "helper.log", text);
  auto tail = helperLogFileTail((dir / "helper.log").string());
  ASSERT_EQ(tail.size(), 12u);
  EXPECT_NE(tail.front().find(" line 19"), std::string::npos);
  EXPECT_NE(tail.back().find(" line 30"), std::string::npos);
  EXPECT_EQ(tail.back().back(), '0');  // trailing blanks removed
  // 13 digits: a local date and time with milliseconds; 9 digits: as is.
  std::time_t secs = 1700000000;
  std::tm local{};
  ::localtime_r(&secs, &local);
  EXPECT_EQ(formatHelperLogTime("1700000000123 started"),
            fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.123 started", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
  EXPECT_EQ(formatHelperLogTime("123456789 short"), "123456789 short");
  EXPECT_TRUE(helperLogFileTail((dir / "missing.log").string()).empty());
}

}  // namespace
}  // namespace tarvix::core
