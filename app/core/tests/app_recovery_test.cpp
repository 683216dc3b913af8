// Crash recovery with the real core: restarts that join and time out,
// crashes while exiting ignored, a crash report without a launch.
#include "app_testing.hpp"

#include "foundation/json.hpp"

#include <boost/json.hpp>

namespace tarvix::core {
namespace {

using namespace testing;

class AppRecovery : public AppWorld {};

TEST_F(AppRecovery, RestartsJoinTimeOutAndIgnoreCrashesWhileExiting) {
  startCore();
  // Two restarts at once: one runs, the second joins it.
  auto first = completionOf(app->restartCore());
  auto second = completionOf(app->restartCore(true));
  EXPECT_TRUE(h.logHas("[core] restartCore joined in-flight restart (start=true)"));
  ASSERT_TRUE(h.pumpUntil([&] { return first.isCompleted() && second.isCompleted(); }, 30s)) << h.logText();
  EXPECT_TRUE(*first.value());
  EXPECT_TRUE(*second.value());
  // The joined call asked for the start and the proxy was not running.
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s));
  EXPECT_EQ(sent("initVorta") + sent("getIsInit") >= 2, true);

  // A restart whose initialisation hangs: a peer that never answers takes
  // the channel. Its two 10 s waits outlast a watchdog of 15 s: the
  // restart fails, its steps are cancelled.
  app->setRestartWatchdog(15s);
  std::filesystem::remove(h.dir / "bin" / "KravCore");
  ts::WriteFile(h.dir / "bin" / "KravCore",
                "#!/bin/sh\nexec python3 -c 'import socket,sys,time\ns=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])))\n"
                "time.sleep(600)' \"$1\"\n");
  fs::permissions(h.dir / "bin" / "KravCore", fs::perms(0755));
  auto hung = completionOf(app->restartCore());
  ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().isConnected() && sent("getIsInit") >= 1; }, 20s));
  const auto connects = logCount("restartCore timed out");
  EXPECT_EQ(connects, 0);
  ASSERT_TRUE(advanceUntil([&] { return hung.isCompleted(); }, 30s));
  EXPECT_FALSE(*hung.value());
  EXPECT_TRUE(h.logHas("[core] restartCore timed out (shutdown/connect/init > 60s)"));
  EXPECT_FALSE(app->isRestarting());
  // The cancelled run ends the core it started once its step returns.
  ASSERT_TRUE(advanceUntil([&] { return !controller->launcher().holdsProcess(); }, 30s));

  // While exiting a crash is reported and only logged.
  std::filesystem::remove(h.dir / "bin" / "KravCore");
  coreCopyFolder();
  ASSERT_TRUE(h.run(controller->connectCore()));
  ASSERT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected);
  app->setExiting();
  ::kill(static_cast<pid_t>(corePid()), SIGKILL);
  ASSERT_TRUE(h.pumpUntil([&] { return h.logHas("[core] crash event ignored: app exiting (message=socket done)"); },
                          10s));
  EXPECT_TRUE(h.logHas("[E-CORE-01] core crash | launch=direct"));
  EXPECT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected);
  EXPECT_EQ(logCount("[core] auto recover attempt="), 0);
}

TEST_F(AppRecovery, ACrashReportWithoutALaunch) {
  ASSERT_TRUE(h.run(app->reportCoreCrash(nullptr)));
  EXPECT_TRUE(h.logHas("[E-CORE-01] core crash | launch=none uptime=? exitCode=? lastActions=[]"));
  EXPECT_TRUE(h.logHas("[E-CORE-02] core output tail: (empty)"));
}

}  // namespace
}  // namespace tarvix::core
