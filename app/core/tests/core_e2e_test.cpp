// The real KravCore, launched by the controller and reached over the
// channel: connection, initialisation, wrappers over real answers, pushed
// events into their providers, a second core replacing the first, a late
// reply after a time-out, and the end of a killed core.
#include "core_testing.hpp"

#include "foundation/json.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/peer.hpp"

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace tarvix::core {
namespace {

using namespace testing;
namespace f = foundation;
namespace ts = krav::testsupport;

class CoreE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    mixedPort = ts::FreeLoopbackPort();
    // The same port is written to config.yaml by writeConfig, so the app's state and the core's
    // configuration agree on where the tunnel enters.
    h.container.notifier(state::patchVortaConfigProvider).setState(
        h.container.read(state::patchVortaConfigProvider).with(&f::VortaConfig::mixedPort, mixedPort));
    controller = std::make_unique<CoreController>(h.services, services, realCoreOptions());
    controller->connector().bus().addListener(&events);
  }
  void TearDown() override {
    // The listener leaves the bus before the shutdown, which runs on the event loop until its task
    // ends.
    controller->connector().bus().removeListener(&events);
    h.run(controller->launcher().shutdownConnector());
  }
  void connect() {
    ASSERT_TRUE(h.run(controller->connectCore()));
    ASSERT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected) << h.logText();
  }
  std::string home() { return *h.paths.homeDirPath(); }
  // The proxies and test addresses point at closedPort, so delay tests fail without leaving the
  // machine, while the final rule sends traffic direct. The groups differ in type because
  // changeProxy is tried on one that cannot be selected.
  void writeConfig(int closedPort) {
    ts::WriteFile(fs::path(home()) / "provider.yaml",
                  "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: " + std::to_string(closedPort) +
                      "}\n");
    ts::WriteFile(fs::path(home()) / "config.yaml",
                  "mixed-port: " + std::to_string(mixedPort) +
                      "\nallow-lan: false\nmode: rule\nlog-level: info\n"
                      "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: " +
                      std::to_string(closedPort) +
                      "}\n"
                      "proxy-providers:\n  local:\n    type: file\n    path: ./provider.yaml\n"
                      "proxy-groups:\n"
                      "  - {name: auto, type: url-test, proxies: [s1], url: 'http://127.0.0.1:" +
                      std::to_string(closedPort) +
                      "/', interval: 3600}\n"
                      "  - {name: pick, type: select, proxies: [DIRECT, s1]}\n"
                      "  - {name: spread, type: load-balance, proxies: [s1], url: 'http://127.0.0.1:" +
                      std::to_string(closedPort) + "/', interval: 3600}\n"
                      "rules:\n  - MATCH,DIRECT\n");
  }

  Harness h;
  FixedServiceManager services;  // no helper service on this machine
  std::unique_ptr<CoreController> controller;
  CountingListener events;
  int mixedPort = 0;
};

TEST_F(CoreE2e, LaunchInitialiseAndReadRealAnswers) {
  connect();
  auto launch = controller->launcher().launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->mode, "direct");
  // Comparing the optional itself matters: an unfinished or failed call gives an empty one, which
  // does not equal false.
  EXPECT_EQ(valueOf(h.run(controller->getIsInit())), false);

  ASSERT_TRUE(*h.run(controller->initCore()));
  EXPECT_TRUE(h.logLines().empty() || !h.logHas("E-CORE-04")) << h.logText();
  EXPECT_EQ(valueOf(h.run(controller->getIsInit())), true);
  // The key went to the codec holder and into the store as 64 hex digits.
  auto stored = *h.memorySecrets.read(kDeviceKeyName);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(h.deviceKey.key());
  EXPECT_EQ((*stored).reveal(), bytesToHex(h.deviceKey.key()->data(), 32));
  for (const char* name : kGeoFiles) EXPECT_TRUE(fs::exists(fs::path(home()) / name)) << name;

  // Nobody accepts on this socket, but the system completes the handshake from the listen queue,
  // so the tunnel further down still finds a far end.
  LoopbackListener sink;
  writeConfig(sink.port + 1 == 65536 ? 1 : ts::FreeLoopbackPort());
  auto setup = h.run(controller->setupConfig(f::SetupParams{}));
  // Two layers are checked before the value is read: the task ended within its bound, and its
  // result is not an error.
  ASSERT_TRUE(setup && *setup);
  EXPECT_EQ(**setup, "");
  auto notSelectable = h.run(controller->changeProxy({.groupName = "spread", .proxyName = "s1"}));
  // The core's refusal is the text inside a good result, not a failed result.
  EXPECT_EQ(**notSelectable, "Group is not selectable");
  EXPECT_EQ(**h.run(controller->changeProxy({.groupName = "none", .proxyName = "s1"})), "Not found group");
  auto delay = h.run(controller->testDelay("no-such-proxy", ""));
  ASSERT_TRUE(delay && *delay);
  EXPECT_EQ((*delay)->value, -1);
  EXPECT_EQ((*delay)->name, "no-such-proxy");
  auto proxies = h.run(controller->getProxies());
  ASSERT_TRUE(proxies && *proxies);
  EXPECT_NE(std::find((*proxies)->all.begin(), (*proxies)->all.end(), "pick"), (*proxies)->all.end());
  EXPECT_EQ(**h.run(controller->closeConnection("no-such-id")), false);

  // Events: a log line, a delay, a request, and a provider load.
  ASSERT_TRUE(**h.run(controller->startLog()));
  // The log stream was started just before, because the line this call makes the core write is the
  // one awaited next.
  ASSERT_TRUE(**h.run(controller->forceGc()));
  ASSERT_TRUE(h.pumpUntil([&] {
    // Looking in the provider instead of the recorder shows that the event went all the way into
    // the state.
    for (const auto& l : h.container.read(state::logsProvider).list())
      if (l.payload.find("request force GC") != std::string::npos) return true;
    return false;
  })) << h.logText();
  auto tested = h.run(controller->testDelay("s1", ""));
  ASSERT_TRUE(tested && *tested);
  // Nothing answers on the port of s1, so the test gives -1. The same delay also comes as a pushed
  // event, which is awaited separately.
  EXPECT_EQ((*tested)->value, -1);
  ASSERT_TRUE(h.pumpUntil([&] { return !events.delays.empty(); }));
  EXPECT_EQ(events.delays.back().name, "s1");

  ASSERT_TRUE(**h.run(controller->startListener()));
  // The socket stays open until getConnections has answered, so that the list has a connection to
  // show.
  int tunnel = tunnelThrough(mixedPort, sink.port);
  ASSERT_GE(tunnel, 0);
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::requestsProvider).size() >= 1; }));
  auto connections = h.run(controller->getConnections());
  ASSERT_TRUE(connections && *connections) << (connections && !*connections ? connections->error().Message() : "");
  EXPECT_GE((*connections)->size(), 1u);
  ::close(tunnel);

  // The file provider loaded at set-up: its load event fetches it, and the
  // providers list takes it in place of the older entry.
  ASSERT_TRUE(h.pumpUntil(
      [&] { return std::find(events.loaded.begin(), events.loaded.end(), "local") != events.loaded.end(); }, 10s));
  // The core answers for providers its last full listing held.
  auto listed = h.run(controller->getExternalProviders());
  ASSERT_TRUE(listed && *listed) << (listed ? listed->error().Message() : "");
  auto local = std::find_if((*listed)->begin(), (*listed)->end(), [](const auto& p) { return p.name == "local"; });
  ASSERT_NE(local, (*listed)->end());
  EXPECT_EQ(local->vehicleType, "File");
  // The provider file holds the single proxy p1.
  EXPECT_EQ(local->count, 1);
  // A copy with count 0 replaces the whole list, then a loaded event is published by hand. The
  // count can get back to 1 only by a new fetch from the core, and a size still at 1 shows that
  // the entry was replaced, not added.
  f::ExternalProvider stale = local->with(&f::ExternalProvider::count, std::int64_t{0});
  h.container.notifier(state::providersProvider).setState({stale});
  controller->connector().bus().publish(f::CoreEvent{.type = f::CoreEventType::loaded,
                                                     .data = f::Json(boost::json::value("local"))});
  ASSERT_TRUE(h.pumpUntil([&] {
    auto list = h.container.read(state::providersProvider);
    return list.size() == 1 && list[0].count == 1;
  }, 10s)) << h.logText();
  EXPECT_TRUE(events.crashes.empty());
}

TEST_F(CoreE2e, ASecondCoreReplacesTheFirstWithoutACrash) {
  connect();
  ASSERT_TRUE(*h.run(controller->initCore()));
  EXPECT_EQ(valueOf(h.run(controller->getIsInit())), true);
  QProcess second;
  // Started outside the launcher with just the port as argument, so launch() below still gives the
  // first core.
  second.start(QString::fromStdString(TARVIX_CORE_BIN), {QString::number(controller->connector().port())});
  // The event loop has not turned since the start above, so this is still the first core's
  // connection; its id tells the newcomer apart.
  auto firstConnection = *controller->connector().connection().value();
  ASSERT_TRUE(h.pumpUntil([&] {
    const auto* now = controller->connector().connection().value();
    return now && (*now)->id != firstConnection->id;
  }));
  // The new core is not initialised: requests reach it, not the old one.
  EXPECT_EQ(valueOf(h.run(controller->getIsInit())), false);
  // The first core ends once its connection is closed.
  auto launch = controller->launcher().launch();
  // The exit of the process and the clearing of its retired connection are separate events, so
  // both are awaited before crashes is checked.
  ASSERT_TRUE(h.pumpUntil([&] { return launch->exitCode.has_value(); }));
  ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().retiredCount() == 0; }));
  h.manual->runPending();  // events are delivered on the next turn
  EXPECT_TRUE(events.crashes.empty());
  // Closing the connection lets the second core end by itself. The wait gives it up to five
  // seconds, because destroying a QProcess kills a process that still runs.
  controller->connector().retireConnection();
  second.waitForFinished(5000);
}

TEST_F(CoreE2e, AReplyAfterTheTimeOutIsIgnored) {
  connect();
  auto late = std::make_shared<std::optional<std::optional<CoreReply>>>();
  detach([](CoreConnector& c, auto out) -> QCoro::Task<void> {
    *out = co_await c.invokeCore(f::ActionMethod::getIsInit, {}, 1s);
  }(controller->connector(), late));
  // The clock passes the time-out before the reply is read.
  h.manual->advance(1300ms);
  ASSERT_TRUE(late->has_value());
  EXPECT_FALSE(**late);
  EXPECT_EQ(controller->connector().pendingCount(), 0u);
  // This round trip turns the event loop and so gives the late reply its chance to be read;
  // neither it nor an error may show.
  EXPECT_EQ(valueOf(h.run(controller->getIsInit())), false);
  EXPECT_TRUE(h.errors.reported.empty());
  EXPECT_EQ(controller->connector().pendingCount(), 0u);  // answered: gone at once
}

TEST_F(CoreE2e, AKilledCoreFailsWaitingRequestsAndEmitsTheCrash) {
  std::vector<std::string> crashes;
  // Set before connecting, so that the handler and the bus listener can be compared: both must get
  // the crash exactly once.
  controller->setCrashHandler([&](const std::string& m) { crashes.push_back(m); });
  connect();
  auto launch = controller->launcher().launch();
  auto waiting = std::make_shared<std::optional<std::optional<CoreReply>>>();
  // The manual clock is not moved in this test, so the 180 s cannot run out and an empty result
  // has to come from the lost connection.
  detach([](CoreConnector& c, auto out) -> QCoro::Task<void> {
    *out = co_await c.invokeCore(f::ActionMethod::getConnections, {}, 180s);
  }(controller->connector(), waiting));
  ASSERT_EQ(::kill(static_cast<pid_t>(launch->process->processId()), SIGKILL), 0);
  ASSERT_TRUE(h.pumpUntil([&] { return waiting->has_value() && events.crashes.size() == 1; }));
  EXPECT_FALSE(**waiting);
  EXPECT_EQ(events.crashes[0], "socket done");
  EXPECT_EQ(crashes, std::vector<std::string>{"socket done"});
  // The socket's end and the process's exit are noticed separately, so the exit code may still be
  // unset here.
  ASSERT_TRUE(h.pumpUntil([&] { return launch->exitCode.has_value(); }));
  // An end by signal is recorded as the negative signal number: SIGKILL is 9, so the code is -9,
  // as in the log line and the output tail.
  EXPECT_EQ(*launch->exitCode, -SIGKILL);
  EXPECT_TRUE(h.logHas("[E-CORE-03] core process exited code=-9 launch=direct uptime=0.0s")) << h.logText();
  auto tail = h.run(controller->launcher().collectCoreOutputTail(launch));
  ASSERT_TRUE(tail);
  // Asserted first because back() on an empty list is undefined; the exit note has to be the last
  // line of the tail.
  ASSERT_FALSE(tail->empty());
  EXPECT_NE(tail->back().find("[exit] code=-9"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::core
