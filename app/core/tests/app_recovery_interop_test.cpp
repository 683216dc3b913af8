// Crash recovery with the real core killed while traffic runs through a
// microsocks node to nginx: the crash report, requests answered with none,
// one recovery bringing the core and the proxy back, a second kill within
// 5 s ignored, three failed recoveries of an unrunnable core and then the
// limit.
#include "app_testing.hpp"

#include "foundation/json.hpp"

#include <boost/json.hpp>

namespace tarvix::core {
namespace {

using namespace testing;

class AppRecovery : public AppWorld {};

TEST_F(AppRecovery, AKilledCoreIsReportedAndRecoveredWithinLimits) {
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "hello.txt", "hello\n");
  ts::ProxyPeer node;
  ASSERT_TRUE(node.RunMicrosocks());
  LoopbackListener stall;  // accepts nothing: a delay test through it waits
  storeProfile("Work", "proxies:\n  - {name: node, type: socks5, server: 127.0.0.1, port: " +
                           std::to_string(node.port) + "}\n  - {name: stall, type: socks5, server: 127.0.0.1, port: " +
                           std::to_string(stall.port) +
                           "}\nproxy-groups:\n  - {name: Proxies, type: select, proxies: [node, stall]}\n"
                           "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
                           "rules:\n  - MATCH,Proxies\n");
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s)) << h.logText();
  const std::string url = "-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + nginx.Url("hello.txt");
  ASSERT_EQ(curl(url), "hello\n");

  // Killed while a request waits.
  auto waiting = completionOf(controller->testDelay("stall", nginx.Url("hello.txt")));
  ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().pendingCount() > 0; }, 5s));
  const auto pid = corePid();
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(h.pumpUntil([&] { return h.logHas("[E-CORE-02] core output tail"); }, 10s)) << h.logText();
  ASSERT_TRUE(h.pumpUntil([&] { return waiting.isCompleted(); }, 5s));
  ASSERT_TRUE(*waiting.value());
  EXPECT_EQ((*waiting.value())->value, -1);  // no answer: none, read as a failed test
  const std::string log = h.logText();
  EXPECT_NE(log.find("[E-CORE-01] core crash | launch=direct uptime="), std::string::npos) << log;
  EXPECT_NE(log.find("exitCode=-9 lastActions=["), std::string::npos) << log;
  EXPECT_NE(log.find("asyncTestDelay -"), std::string::npos);

  // One recovery: attempt 1, reason crash; the core back and initialised,
  // the proxy on again.
  const auto listens = sent("startListener");
  ASSERT_TRUE(h.pumpUntil([&] { return h.logHas("[core] 自动恢复成功 (reason=crash)"); }, 30s)) << h.logText();
  EXPECT_TRUE(h.logHas("[core] crash event received | vpn=true coreStatus=connected message=socket done"));
  EXPECT_TRUE(h.logHas("[core] auto recover attempt=1 reason=crash restoreStart=false"));
  EXPECT_NE(std::find(h.notices.shown.begin(), h.notices.shown.end(), "socket done"), h.notices.shown.end());
  EXPECT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected);
  ASSERT_TRUE(h.pumpUntil([&] { return sent("startListener") > listens; }, 20s));
  EXPECT_EQ(app->recoveryAttempts(), 0);
  EXPECT_EQ(curl(url), "hello\n");

  // A second kill within 5 s: reported, but no second recovery.
  ::kill(static_cast<pid_t>(corePid()), SIGKILL);
  ASSERT_TRUE(h.pumpUntil([&] { return logCount("[E-CORE-01] core crash") == 2; }, 10s));
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::coreStatusProvider) == f::CoreStatus::disconnected; }));
  h.pumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(logCount("[core] auto recover attempt="), 1);

  // The core made unrunnable: three failed recoveries, then the limit.
  std::filesystem::remove(h.dir / "bin" / "KravCore");
  ts::WriteFile(h.dir / "bin" / "KravCore", "not a program\n");
  ASSERT_TRUE(h.run(app->updateStatus(false), 1s) || advanceUntil([&] { return !app->readIsStart(); }));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(advanceUntil([&] { return !app->recovering(); }));
    h.manual->advance(5s);
    detach(app->autoRecoverCore("crash"));
    ASSERT_TRUE(advanceUntil([&] { return !app->recovering() && !app->isRestarting(); })) << h.logText();
    EXPECT_EQ(app->recoveryAttempts(), attempt);
  }
  EXPECT_TRUE(h.logHas("[E-CORE-03] core start failed"));
  h.manual->advance(5s);
  ASSERT_TRUE(h.run(app->autoRecoverCore("crash")));
  EXPECT_EQ(logCount("[E-RECOVER-02] 自动恢复已达上限(3)，停止重试 (reason=crash)"), 1);
  EXPECT_EQ(logCount("[core] auto recover attempt="), 4);
}

}  // namespace
}  // namespace tarvix::core
