/*
 * Runs the shell's startup sequence on stubbed steps and checks the order of the steps, the log
 * text, and whether the run ends in completion or in the startup dialog. StepRun collects what the
 * stubs saw, steps() builds the stubs around it, and FailingPanel plays the panel, whose failures
 * the sequence has to survive. StartupCase adds a real logger in a folder of its own and flushes
 * it before reading its lines back. The last case calls the framework error hook directly, without
 * a sequence.
 */
#include "foundation/logging.hpp"
#include "shell/startup.hpp"
#include "shell/tests/shell_testing.hpp"

namespace tarvix::shell {
namespace {

using namespace testing;

class FailingPanel final : public PanelSteps {
 public:
  QCoro::Task<krav::Status> checkBrandFingerprint() override { co_return krav::Error::New("brand store locked"); }
  void prepareKey() override { ++keys; }
  void setDiscoveryFailureHandler(std::function<void()> h) override { failureHandler = std::move(h); }
  // Fails by throwing, where checkBrandFingerprint returns an error, so both ways of failing are
  // covered. The co_return is never reached but makes this a coroutine: the exception is kept in
  // the task and comes out at co_await, not at the call.
  QCoro::Task<krav::Status> discoverApiHost() override {
    throw std::runtime_error("no route to panel");
    co_return krav::Status{};
  }
  void startPanelSync() override { ++syncs; }
  int keys = 0, syncs = 0;
  std::function<void()> failureHandler;
};

struct StepRun {
  std::vector<std::string> order;
  bool dialog = false, complete = false;
  std::function<void()> panelSync;
};

// The stubs hold a reference to r, so the StepRun must outlive the sequence and the stored after3s
// callback. An awaited step is recorded before it fails: with failAt "connect" the order ends in
// "connect".
StartupSteps steps(StepRun& r, std::string failAt = {}) {
  auto mark = [&r](const char* n) { return [&r, n] { r.order.push_back(n); }; };
  auto awaited = [&r, failAt](const char* n) {
    return [&r, failAt, n]() -> QCoro::Task<krav::Status> {
      r.order.push_back(n);
      if (failAt == n) co_return krav::Error::New(std::string(n) + " failed");
      co_return krav::Status{};
    };
  };
  return StartupSteps{.attach = mark("attach"),
                      .applyInitialWindowVisibility = mark("visibility"),
                      .installFrameworkErrorHook = mark("hook"),
                      .trimAppLog = mark("trim"),
                      .reviewStartupLog = mark("review"),
                      .updateTray = mark("tray"),
                      .autoUpdateProfilesOnce = mark("profiles"),
                      .syncLaunchAtLogin = mark("launchAtLogin"),
                      .preferencesCheck = awaited("prefs"),
                      .connectCore = awaited("connect"),
                      .initCore = awaited("init"),
                      .initialStartDecision = awaited("decide"),
                      .setInitProvider = mark("initProvider"),
                      .markInitialised = mark("initialised"),
                      .onComplete = [&r] { r.complete = true; },
                      .showStartupIncomplete = [&r] { r.dialog = true; },
                      .after3s = [&r](std::function<void()> f) { r.panelSync = std::move(f); }};
}

class StartupCase : public ::testing::Test {
 public:
  void SetUp() override { ensureApplication(); }
  std::string log() {
    logger.flush().wait();
    std::string t;
    for (const auto& l : logger.readLogLines().value_or(std::vector<std::string>{})) t += l + "\n";
    return t;
  }
  fs::path dir = testDir("startup");
  // Must stay below dir: members are built in order of declaration, and the callback reads dir.
  foundation::AppLogger logger{[this]() -> krav::Result<std::string> { return dir.string(); }};
  FailingPanel panel;
};

TEST_F(StartupCase, PanelFailuresContinueAndAttachRunsInOrder) {
  StepRun r;
  // The pointers go in as arguments because a coroutine copies its arguments into its frame, while
  // captures stay in the closure, which dies with this statement. The assertion tests that the
  // optional is filled, that is, that the sequence ended within the bound.
  ASSERT_TRUE(runTask([](StartupCase* t, StepRun* r) -> QCoro::Task<bool> {
    co_await runStartupSequence(t->logger, t->panel, steps(*r));
    co_return true;
  }(this, &r)));
  EXPECT_EQ(r.order, (std::vector<std::string>{"attach", "visibility", "attach", "hook", "trim", "review", "tray",
                                               "profiles", "launchAtLogin", "visibility", "prefs", "connect", "init",
                                               "decide", "initProvider", "initialised"}));
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.dialog);
  EXPECT_EQ(panel.keys, 1);
  // The after3s stub stores the callback instead of waiting, so the panel sync runs here by hand.
  ASSERT_TRUE(r.panelSync);
  r.panelSync();
  EXPECT_EQ(panel.syncs, 1);
  auto text = log();
  EXPECT_NE(text.find("[E-INIT-02] startup step \"brand-fingerprint\" failed, continuing | error: brand store locked"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[E-INIT-02] startup step \"host-discovery\" failed, continuing | error: no route to panel"),
            std::string::npos);
  EXPECT_NE(text.find("===== app start: Tessarvind ====="), std::string::npos);
}

TEST_F(StartupCase, DiscoveryFailureHookReachesTheShellsDialog) {
  StepRun r;
  int offered = 0;
  ASSERT_TRUE(runTask([](StartupCase* t, StepRun* r, int* offered) -> QCoro::Task<bool> {
    auto s = steps(*r);
    s.onDiscoveryFailed = [offered] { ++*offered; };
    co_await runStartupSequence(t->logger, t->panel, std::move(s));
    co_return true;
  }(this, &r, &offered)));
  // FailingPanel throws without calling the handler, so the one count comes from the call below.
  ASSERT_TRUE(panel.failureHandler);
  panel.failureHandler();
  EXPECT_EQ(offered, 1);
}

TEST_F(StartupCase, FailedAttachShowsTheDialogAndStops) {
  StepRun r;
  ASSERT_TRUE(runTask([](StartupCase* t, StepRun* r) -> QCoro::Task<bool> {
    co_await runStartupSequence(t->logger, t->panel, steps(*r, "connect"));
    co_return true;
  }(this, &r)));
  EXPECT_TRUE(r.dialog);
  EXPECT_FALSE(r.complete);
  // Connect as the last entry shows that init and the steps after it did not run.
  EXPECT_EQ(r.order.back(), "connect");
  EXPECT_FALSE(r.panelSync);
  EXPECT_NE(log().find("[E-INIT-02] startup step \"attach\" failed | error: connect failed"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::shell

namespace tarvix::shell {
namespace {

TEST_F(StartupCase, FrameworkErrorHookLogsAndShowsNothing) {
  std::vector<std::string> inApp;
  foundation::attachAppLog([&](const foundation::Log& l) { inApp.push_back(l.payload); });
  onFrameworkError(logger, "Cannot read property 'x' of null", "qrc:/Main.qml:12");
  // Detached before the assertions: a failing ASSERT leaves the test at once, and the listener
  // refers to the local inApp.
  foundation::detachAppLog();
  ASSERT_EQ(inApp.size(), 1u);
  EXPECT_EQ(inApp[0], "[APP] exception: Cannot read property 'x' of null stack: qrc:/Main.qml:12");
  EXPECT_NE(log().find("[ERROR] Framework error (QML) | error: Cannot read property 'x' of null\nqrc:/Main.qml:12"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace tarvix::shell
