// Launch failures, with stand-in executables in the core's place, and the
// helper's routes with the real helper and the real core beside it.
#include "core_testing.hpp"

#include "testing/peer.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/stat.h>

namespace tarvix::core {
namespace {

using namespace testing;
namespace f = foundation;
namespace ts = krav::testsupport;

// The file needs its execute bit, or the launcher could not start it and each test would see a
// failed start instead of the script's behaviour.
void writeScript(const fs::path& p, const std::string& body) {
  ts::WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// The launcher runs whatever is called KravCore in this folder, so a test chooses the core's
// behaviour by the script it writes there, or by writing none. The harness comes first among the
// members because the folder's path is built from it.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    CoreControllerOptions o = realCoreOptions();
    o.coreFolder = folder.string();
    controller = std::make_unique<CoreController>(h.services, services, o);
  }
  void TearDown() override { h.run(controller->launcher().shutdownConnector()); }

  Harness h;
  fs::path folder = h.dir / "app";
  FixedServiceManager services;
  std::unique_ptr<CoreController> controller;
};

TEST_F(LaunchTest, ACoreThatExitsAtOnceIsReportedWithItsCode) {
  // One line on each output stream and then code 1, which gives the three entries checked below:
  // [out], [err] and [exit].
  writeScript(folder / "KravCore", "echo starting\necho oops >&2\nexit 1\n");
  auto result = h.run(controller->launcher().connectToCore());
  ASSERT_TRUE(result);
  // connectToCore reports through its text: a message when it fails, an empty string when it
  // succeeds.
  EXPECT_EQ(*result, "[E-CORE-03] core exited before connecting (code=1)");
  EXPECT_TRUE(h.logHas("[WARN] [E-CORE-03] core process exited code=1 launch=direct uptime=0.0s")) << h.logText();
  auto launch = controller->launcher().launch();
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->output.size(), 3u);
  EXPECT_NE(launch->output[0].find(" [out] starting"), std::string::npos);
  EXPECT_NE(launch->output[1].find(" [err] oops"), std::string::npos);
  EXPECT_NE(launch->output[2].find(" [exit] code=1"), std::string::npos);
  // Of the two lines only the one from the error stream reaches the app log; "starting" stays in
  // the launch's own output.
  EXPECT_EQ(h.appLogs, std::vector<std::string>{"[APP] oops"});
  EXPECT_FALSE(controller->launcher().holdsProcess());
}

TEST_F(LaunchTest, ACoreThatNeverConnectsIsEndedAfter15s) {
  // With exec, sleep takes the place of the shell, so ending the process leaves no sleeping child
  // behind.
  writeScript(folder / "KravCore", "exec sleep 1000\n");
  auto result = std::make_shared<std::optional<std::string>>();
  // Detached so that the test can move the clock while the launcher waits. The result is shared
  // because the coroutine writes it after this statement has ended.
  detach([](CoreLauncher& l, auto out) -> QCoro::Task<void> { *out = co_await l.connectToCore(); }(
      controller->launcher(), result));
  // The clock may move only once the launch exists; advanced earlier, the 14 s could pass before
  // the wait had begun.
  ASSERT_TRUE(h.pumpUntil([&] { return controller->launcher().launch() != nullptr; }));
  h.manual->advance(14s);
  // 14 s must not be enough, and one more second brings the total to exactly 15 s, which must be.
  EXPECT_FALSE(result->has_value());
  h.manual->advance(1s);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, "[E-CORE-03] core did not connect within 15s");
  auto launch = controller->launcher().launch();
  // The result arrives with the time-out, but the process ends a little later in real time, so its
  // exit code is waited for separately.
  ASSERT_TRUE(h.pumpUntil([&] { return launch->exitCode.has_value(); }));
  // The launch is marked as being stopped, and the log has no "core process exited" line, unlike
  // for the core above that quit by itself.
  EXPECT_TRUE(launch->stopping);
  EXPECT_TRUE(h.logHas("[ERROR] [E-CORE-03] core start failed: core did not connect within 15s launch=direct"));
  EXPECT_FALSE(h.logHas("core process exited")) << h.logText();
}

TEST_F(LaunchTest, AMissingCoreFailsToStart) {
  // No script was written, so the folder holds no KravCore and the start itself fails, before
  // there is a process that could exit.
  auto result = h.run(controller->launcher().connectToCore());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("[E-CORE-03] core start failed: ")) << *result;
  EXPECT_TRUE(h.logHas("[E-CORE-03] core start failed launch=direct: "));
  // connectCore shows the failure and leaves the status disconnected.
  ASSERT_TRUE(h.run(controller->connectCore()));
  EXPECT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::disconnected);
  // One notice after two failed attempts: connectToCore only returns its text, and connectCore is
  // what shows it to the user.
  ASSERT_EQ(h.notices.shown.size(), 1u);
  EXPECT_TRUE(h.notices.shown[0].starts_with("[E-CORE-03] core start failed: "));
  // Nothing was running: stopping sends nothing to the helper.
  EXPECT_EQ(h.run(controller->launcher().stopCore(false)), false);
  EXPECT_EQ(controller->helper().requestsTo("/stop"), 0);
}

TEST_F(LaunchTest, TheOutputKeepsItsLast500Lines) {
  // 501 lines and the closing [exit] entry make 502. The buffer keeps 500, so line1 and line2 drop
  // out and line3 comes first.
  writeScript(folder / "KravCore", "i=1\nwhile [ $i -le 501 ]; do echo line$i; i=$((i+1)); done\nexit 2\n");
  auto result = h.run(controller->launcher().connectToCore());
  ASSERT_EQ(*result, "[E-CORE-03] core exited before connecting (code=2)");
  auto launch = controller->launcher().launch();
  ASSERT_EQ(launch->output.size(), 500u);
  EXPECT_NE(launch->output.front().find("[out] line3"), std::string::npos);
  EXPECT_NE(launch->output.back().find("[exit] code=2"), std::string::npos);
  auto tail = h.run(controller->launcher().collectCoreOutputTail(launch));
  // The collected tail is shorter than the buffer: at most 150 of the 500 lines kept.
  ASSERT_EQ(tail->size(), 150u);
}

// The helper and the core built in this tree, side by side in a folder of
// their own, the helper on the test's own port.
class HelperLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    // Copies and not the built files themselves, because one of the tests changes its KravCore.
    for (auto [from, name] : {std::pair{TARVIX_HELPER_BIN, "helper"}, std::pair{TARVIX_CORE_BIN, "KravCore"}}) {
      fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
      fs::permissions(folder / name, fs::perms(0755));
    }
    auto env = QProcessEnvironment::systemEnvironment();
    // The helper learns its port from the environment, so this has to be set before it starts. The
    // controller gets the same number in its options.
    env.insert("KRAV_HELPER_PORT", QString::number(port));
    helper.setProcessEnvironment(env);
    helper.start(QString::fromStdString((folder / "helper").string()), {});
    // Without this wait the first request could come before the helper listens, and the controller
    // would take the direct route instead.
    ASSERT_TRUE(h.pumpUntil([&] { return ts::LoopbackPortOpen(static_cast<uint16_t>(port)); }));
    CoreControllerOptions o = realCoreOptions();
    o.coreFolder = folder.string();
    o.helper.port = static_cast<std::uint16_t>(port);
    controller = std::make_unique<CoreController>(h.services, services, o);
  }
  void TearDown() override {
    // Empty when SetUp stopped at its assertion. The launcher is shut down first, while the helper
    // is still there to answer it; the helper ends last.
    if (controller) h.run(controller->launcher().shutdownConnector());
    helper.terminate();
    helper.waitForFinished(10000);
  }

  Harness h;
  fs::path folder = h.dir / "app";
  int port = ts::FreeLoopbackPort();
  QProcess helper;
  FixedServiceManager services{{.installed = true, .running = true}};
  std::unique_ptr<CoreController> controller;
};

TEST_F(HelperLaunchTest, StartsTheCoreThroughTheHelperAndReadsItsLog) {
  EXPECT_EQ(h.run(controller->helper().ping()), true);
  EXPECT_EQ(h.run(controller->helper().queryHelperService()), f::WindowsHelperServiceStatus::running);
  ASSERT_TRUE(h.run(controller->connectCore()));
  ASSERT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected) << h.logText();
  auto launch = controller->launcher().launch();
  EXPECT_EQ(launch->mode, "helper");
  // The core is the helper's child here, so the app has no process of its own to hold, even while
  // connected.
  EXPECT_FALSE(controller->launcher().holdsProcess());
  EXPECT_EQ(valueOf(h.run(controller->getIsInit())), false);
  // A connected core is stopped through the helper, whatever the launch.
  const int stopsBefore = controller->helper().requestsTo("/stop");
  EXPECT_EQ(h.run(controller->launcher().stopCore(true)), true);
  EXPECT_EQ(controller->helper().requestsTo("/stop"), stopsBefore + 1);
  ASSERT_TRUE(h.run(controller->connectCore()));
  ASSERT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected) << h.logText();
  // Fetched again because the core was started anew; the earlier pointer belongs to the launch
  // that was stopped.
  launch = controller->launcher().launch();
  auto logs = h.run(controller->helper().logs());
  ASSERT_TRUE(logs && *logs);
  // The log opens with a line on the core's state; the wait below polls that same line until it
  // says that the core has exited.
  EXPECT_TRUE((*logs)->starts_with("# core: running\n")) << **logs;

  // The app closes the channel: the core ends by itself, with code 0.
  controller->connector().retireConnection();
  ASSERT_TRUE(h.pumpUntil([&] {
    auto text = h.run(controller->helper().logs());
    return text && *text && (*text)->starts_with("# core: exited code=0\n");
  }));
  auto tail = h.run(controller->launcher().collectCoreOutputTail(launch));
  ASSERT_TRUE(tail);
  ASSERT_FALSE(tail->empty());
  EXPECT_NE(tail->front().find("[helper] core started pid="), std::string::npos) << tail->front();
  // With the helper as parent, the app does not see the exit itself; by the time the tail is
  // collected, the launch has its code.
  EXPECT_EQ(launch->exitCode, 0);
  // Nothing left to stop: no request to the helper.
  const int stops = controller->helper().requestsTo("/stop");
  EXPECT_EQ(h.run(controller->launcher().stopCore(false)), false);
  EXPECT_EQ(controller->helper().requestsTo("/stop"), stops);
}

TEST_F(HelperLaunchTest, AnErrorTextFromStartGivesADirectLaunchWithoutStop) {
  // A core that is not the pinned one: the helper refuses it with a text.
  {
    // A byte added after the program's image changes its SHA-256 but not how it loads, so the
    // helper refuses the same file that then starts directly.
    std::ofstream(folder / "KravCore", std::ios::app) << "x";
  }
  const int stopsBefore = controller->helper().requestsTo("/stop");
  auto result = h.run(controller->launcher().connectToCore());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
  EXPECT_EQ(controller->launcher().launch()->mode, "direct");
  // The helper answered with a refusal, so it has no core to stop. Compare the time-out at the
  // end, where a stop is sent.
  EXPECT_EQ(controller->helper().requestsTo("/stop"), stopsBefore);
  EXPECT_TRUE(h.logHas("[core] helper start failed (The SHA256 hash of the program requesting execution is: "))
      << h.logText();
}

TEST_F(HelperLaunchTest, AnUnexpectedPingIsNotTheHelper) {
  HelperClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  // A digest the running helper cannot answer with. The port is open and the service counts as
  // running, yet the ping fails and the status is presence, not running.
  o.expectedDigest = std::string(64, 'A');
  HelperClient other(h.services, services, [] { return std::string("/x"); }, o);
  EXPECT_EQ(h.run(other.ping()), false);
  EXPECT_EQ(h.run(other.queryHelperService()), f::WindowsHelperServiceStatus::presence);
  o.port = 1;
  HelperClient absent(h.services, services, [] { return std::string("/x"); }, o);
  // On port 1 no helper answers: start reports neither a start nor an answer, and the log request
  // finishes with an empty inner result instead of hanging.
  auto start = h.run(absent.start("1234"));
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->started);
  EXPECT_FALSE(start->answered);
  auto logs = h.run(absent.logs());
  ASSERT_TRUE(logs);
  EXPECT_FALSE(*logs);
}

}  // namespace
}  // namespace tarvix::core

namespace tarvix::core {
namespace {

// An HTTP stand-in for the helper's API that answers ping and stop but lets
// start hang, to see the app's limit on it.
class SilentStartHelper {
 public:
  explicit SilentStartHelper(std::string digest) : digest_(std::move(digest)) {
    // Port 0 lets the system choose a free port, which port() then reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      // One signal can stand for several waiting connections, so all of them are taken.
      while (auto* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          QByteArray head = s->readAll();
          if (head.startsWith("GET /ping")) reply(s, digest_);
          else if (head.startsWith("POST /stop")) ++stops, reply(s, "");
          else if (head.startsWith("POST /start")) ++starts;  // never answered
        });
      }
    });
  }
  int port() const { return server_.serverPort(); }
  int starts = 0, stops = 0;

 private:
  static void reply(QTcpSocket* s, const std::string& body) {
    // The length and "Connection: close" tell the client where the answer ends. disconnectFromHost
    // sends what is still buffered before it closes, so the body is not cut off.
    s->write(QByteArray::fromStdString("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    s->disconnectFromHost();
  }
  std::string digest_;
  QTcpServer server_;
};

TEST(HelperStartLimit, NoAnswerToStartSendsStopThenStartsDirectly) {
  Harness h;
  // The digest of the built core makes the ping succeed, so the controller gets as far as asking
  // for a start.
  SilentStartHelper helper(builtCoreDigest());
  FixedServiceManager services{{.installed = true, .running = true}};
  CoreControllerOptions o = realCoreOptions();
  o.helper.port = static_cast<std::uint16_t>(helper.port());
  CoreController controller(h.services, services, o);
  auto result = std::make_shared<std::optional<std::string>>();
  detach([](CoreLauncher& l, auto out) -> QCoro::Task<void> { *out = co_await l.startCore(); }(controller.launcher(),
                                                                                                result));
  // The request must have reached the helper before the clock moves, or the 15 s would not run out
  // on an unanswered start.
  ASSERT_TRUE(h.pumpUntil([&] { return helper.starts == 1; }));
  h.manual->advance(15s);
  // Past the limit there is still real work to wait for: the stop request and the direct launch.
  ASSERT_TRUE(h.pumpUntil([&] { return result->has_value(); }));
  EXPECT_EQ(**result, "");
  // After a time-out the app cannot tell whether the helper has started a core after all, so one
  // stop goes out before the direct launch; otherwise two cores could run side by side.
  EXPECT_EQ(helper.stops, 1);
  EXPECT_EQ(controller.launcher().launch()->mode, "direct");
  EXPECT_TRUE(h.logHas("[core] helper start failed (timeout); falling back to direct launch"));
  // This test has no fixture, so it must end the directly launched core itself.
  h.run(controller.launcher().shutdownConnector());
}

}  // namespace
}  // namespace tarvix::core
