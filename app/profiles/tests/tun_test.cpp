// TUN authorisation: the real helper as a plain process needs nothing; a
// refused, failed or throwing installation turns the switch off; a
// successful one restarts the core and ends the run quietly. And the
// running-state ticks.
#include "profiles/tun.hpp"

#include "core/tests/core_testing.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/peer.hpp"
#include "widgets/global_state.hpp"

#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

namespace tarvix::profiles {
namespace {

using namespace core::testing;
namespace f = foundation;
namespace ts = krav::testsupport;

// Each test starts with the switch on in the patch config, so a failed authorisation has something
// to turn off.
class Tun : public ::testing::Test {
 protected:
  void SetUp() override {
    h.subs.push_back(h.container.listen(state::realTunEnableProvider, state::Listener<bool>([](auto&, auto&) {})));
    h.subs.push_back(
        h.container.listen(state::patchVortaConfigProvider, state::Listener<f::VortaConfig>([](auto&, auto&) {})));
    auto patch = h.container.read(state::patchVortaConfigProvider);
    h.container.notifier(state::patchVortaConfigProvider)
        .setState(patch.with(&f::VortaConfig::tun, patch.tun.with(&f::Tun::enable, true)));
  }
  // The lambdas read the fixture when they are called, so a test can change `restarting` or
  // `connected` after building the services and the next call sees it.
  TunServices services(std::function<QCoro::Task<bool>()> canUse, std::function<QCoro::Task<bool>()> install) {
    return TunServices{h.container, h.logger, std::move(canUse), std::move(install),
                       [this]() -> QCoro::Task<void> {
                         ++restarts;
                         co_return;
                       },
                       [this] { return restarting; }, [this] { return connected; }};
  }
  bool patchTun() { return h.container.read(state::patchVortaConfigProvider).tun.enable; }

  Harness h{false};
  int restarts = 0;
  bool restarting = false, connected = true;
};

TEST_F(Tun, TheHelperAsAPlainProcessNeedsNoAuthorisation) {
  const fs::path folder = h.dir / "app";
  fs::create_directories(folder);
  // Helper and core are put side by side in a folder of the test's own, which coreFolder names
  // below; mode 0755 makes both executable.
  for (auto [from, name] : {std::pair{TARVIX_HELPER_BIN, "helper"}, std::pair{TARVIX_CORE_BIN, "KravCore"}}) {
    fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
    fs::permissions(folder / name, fs::perms(0755));
  }
  // The same port goes to the helper through its environment and to the controller through its
  // options. If the two differed, canUseHelper would ask where nobody listens.
  const int port = ts::FreeLoopbackPort();
  QProcess helper;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("KRAV_HELPER_PORT", QString::number(port));
  helper.setProcessEnvironment(env);
  helper.start(QString::fromStdString((folder / "helper").string()), {});
  // A started process is not yet a listening one, so the test waits for the port before it asks
  // the helper anything.
  ASSERT_TRUE(h.pumpUntil([&] { return ts::LoopbackPortOpen(static_cast<uint16_t>(port)); }));
  core::FixedServiceManager manager{{.installed = true, .running = true}};
  auto options = realCoreOptions();
  options.coreFolder = folder.string();
  options.helper.port = static_cast<std::uint16_t>(port);
  core::CoreController controller(h.services, manager, options);

  int installs = 0;
  auto s = services([&]() -> QCoro::Task<bool> {
                      const bool usable = co_await controller.helper().canUseHelper();
                      co_return usable;
                    },
                    [&]() -> QCoro::Task<bool> {
                      ++installs;
                      co_return false;
                    });
  // A usable helper is enough: authorizeCore has nothing to do, and authorizeTun turns the real
  // state on without the installer or a restart, as both counters at zero confirm.
  EXPECT_EQ(h.run(authorizeCore(s)), f::AuthorizeCode::none);
  auto r = h.run(authorizeTun(s, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, f::ResultType::success);
  EXPECT_EQ(r->data, true);
  EXPECT_TRUE(h.container.read(state::realTunEnableProvider));
  EXPECT_TRUE(patchTun());
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(h.logHas("[TUN] enable requested")) << h.logText();
  // Waits up to 10 seconds for the helper to end by itself; a QProcess destroyed while its process
  // runs would kill it.
  helper.terminate();
  helper.waitForFinished(10000);
}

TEST_F(Tun, RefusedFailedOrThrowingInstallationsTurnTheSwitchOff) {
  auto noHelper = []() -> QCoro::Task<bool> { co_return false; };
  const std::function<QCoro::Task<bool>()> installers[] = {
      []() -> QCoro::Task<bool> { co_return false; },
      []() -> QCoro::Task<bool> {
        throw std::runtime_error("elevation failed");
        // Never reached, but it makes the lambda a coroutine, so the exception travels through the
        // task and is not thrown at the call.
        co_return true;
      },
      nullptr,  // no installer in this build
  };
  for (const auto& install : installers) {
    // The previous round switched TUN off, so both states are set again; otherwise the checks
    // below could pass on that round's outcome.
    h.container.notifier(state::realTunEnableProvider).setState(false);
    auto patch = h.container.read(state::patchVortaConfigProvider);
    h.container.notifier(state::patchVortaConfigProvider)
        .setState(patch.with(&f::VortaConfig::tun, patch.tun.with(&f::Tun::enable, true)));
    auto s = services(noHelper, install);
    auto r = h.run(authorizeTun(s, true));
    ASSERT_TRUE(r);
    // A denial is not an error: the result is a success whose data says that TUN stays off.
    EXPECT_EQ(r->type, f::ResultType::success);
    EXPECT_EQ(r->data, false);
    EXPECT_FALSE(patchTun());
    EXPECT_FALSE(h.container.read(state::realTunEnableProvider));
  }
  EXPECT_TRUE(h.logHas("[TUN] authorize denied/failed → 关闭网卡模式，内核以非 TUN 启动"));
  EXPECT_TRUE(h.logHas("TUN authorizeCore threw | error: elevation failed")) << h.logText();
  EXPECT_EQ(restarts, 0);
}

TEST_F(Tun, AnInstallationRestartsTheCoreAndEndsTheRunQuietly) {
  auto s = services([]() -> QCoro::Task<bool> { co_return false; }, []() -> QCoro::Task<bool> { co_return true; });
  auto r = h.run(authorizeTun(s, true));
  ASSERT_TRUE(r);
  // An error with an empty message sets this outcome apart from a denial, a success with false,
  // and from a usable helper, a success with true.
  EXPECT_EQ(r->type, f::ResultType::error);
  EXPECT_EQ(r->message, "");
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(h.logHas("[TUN] authorize success"));

  // Already on, or switching off: no authorisation, only the real state.
  h.container.notifier(state::realTunEnableProvider).setState(true);
  // The helper still answers no and the installer yes, so a second authorisation would raise
  // `restarts` to 2. It stays at 1, which shows that the step was skipped.
  auto on = h.run(authorizeTun(s, true));
  EXPECT_EQ(on->data, true);
  auto off = h.run(authorizeTun(s, false));
  EXPECT_EQ(off->data, false);
  EXPECT_FALSE(h.container.read(state::realTunEnableProvider));
  EXPECT_EQ(restarts, 1);
}

TEST_F(Tun, RestartWhenIdleAndTheRunTime) {
  auto s = services({}, {});
  // Connected and not restarting is the one state tried here that starts nothing. Being
  // disconnected, or restarting while connected, each leads to a restart, hence the count of 2
  // below.
  EXPECT_EQ(h.run(restartCoreIfIdle(s)), false);
  EXPECT_EQ(restarts, 0);
  connected = false;
  EXPECT_EQ(h.run(restartCoreIfIdle(s)), true);
  connected = true;
  restarting = true;
  EXPECT_EQ(h.run(restartCoreIfIdle(s)), true);
  EXPECT_EQ(restarts, 2);

  h.subs.push_back(h.container.listen(state::runTimeProvider,
                                      state::Listener<std::optional<std::int64_t>>([](auto&, auto&) {})));
  widgets::GlobalState global(*h.scheduler);
  global.startTime = 1000;
  // The run time is the given time less the start: 4500 - 1000 = 3500.
  updateRunTime(global, h.container, 4500);
  EXPECT_EQ(h.container.read(state::runTimeProvider), 3500);
  EXPECT_TRUE(h.run(global.stopRunning({})));
  // With the run stopped there is nothing to measure, so the tick empties the value and does not
  // write 9000 - 1000 = 8000.
  updateRunTime(global, h.container, 9000);
  EXPECT_EQ(h.container.read(state::runTimeProvider), std::nullopt);
}

}  // namespace
}  // namespace tarvix::profiles
