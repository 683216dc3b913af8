// The helper installer on Linux, run as the app runs it (one argument
// vector), into a temporary root with a stand-in service manager that
// starts the unit's program: the real helper, which starts the real core.
// Only our own helper is ended to free its port; TUN asked for without the
// service installs it, restarts the core and ends the run quietly.
#include "app_testing.hpp"

#include "core/port_owners.hpp"

#include <QProcessEnvironment>

#include <sys/stat.h>

#include <cstdlib>

namespace tarvix::core {
namespace {

using namespace testing;

// The stand-in service manager: systemctl's verbs the installer and the
// app use, the unit's ExecStart run in the background.
constexpr const char* kStandIn = R"SH(#!/bin/sh
echo "$*" >> "$STANDIN_DIR/calls.log"
name=$(echo "$2$3" | sed -e 's/^--now//' -e 's/\.service$//')
pidfile="$STANDIN_DIR/$name.pid"
running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
start() {
  exe=$(sed -n 's/^ExecStart=//p' "$STANDIN_ROOT/etc/systemd/system/$name.service")
  [ -x "$exe" ] || exit 5
  "$exe" >/dev/null 2>&1 &
  echo $! > "$pidfile"
}
case "$1" in
  daemon-reload) exit 0 ;;
  enable) running || start ;;
  restart) if running; then kill "$(cat "$pidfile")"; sleep 0.5; fi; start ;;
  is-active) running || exit 3 ;;
  *) exit 1 ;;
esac
)SH";

// Asks the stand-in the way the app asks systemctl.
class StandInServiceManager final : public ServiceManager {
 public:
  StandInServiceManager(state::Scheduler& s, std::string program) : scheduler_(s), program_(std::move(program)) {}
  QCoro::Task<ServiceQuery> query(std::string name) override {
    std::vector<std::string> args{"is-active", name};
    auto out = co_await runCommand(scheduler_, program_, std::move(args));
    ServiceQuery q;
    q.running = q.installed = out.failure.empty() && out.exitCode == 0;
    co_return q;
  }

 private:
  state::Scheduler& scheduler_;
  std::string program_;
};

std::optional<pid_t> pidRunning(const fs::path& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code le;
    auto target = fs::read_symlink(e.path() / "exe", le);
    if (!le && target == exe) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

class HelperInstall : public AppWorld {
 protected:
  HelperInstall() { helperPort = ts::FreeLoopbackPort(); }
  void SetUp() override {
    root = h.dir / "root";
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0755));
    fs::permissions(h.dir.path(), fs::perms(0755));
    source = h.dir / "app";
    fs::create_directories(source);
    for (auto [from, name] : {std::pair{TARVIX_HELPER_BIN, "helper"}, std::pair{TARVIX_CORE_BIN, "KravCore"}}) {
      fs::copy_file(from, source / name, fs::copy_options::overwrite_existing);
      fs::permissions(source / name, fs::perms(0755));
    }
    standInDir = h.dir / "sm";
    fs::create_directories(standInDir);
    ts::WriteFile(standInDir / "systemctl", kStandIn);
    fs::permissions(standInDir / "systemctl", fs::perms(0755));
    ::setenv("STANDIN_DIR", standInDir.c_str(), 1);
    ::setenv("STANDIN_ROOT", root.c_str(), 1);
    ::setenv("KRAV_HELPER_PORT", std::to_string(helperPort).c_str(), 1);
    standIn = std::make_unique<StandInServiceManager>(h.container.scheduler(), (standInDir / "systemctl").string());
    AppWorld::SetUp();
    // The controller asks the stand-in from now on.
    auto options = realCoreOptions();
    options.coreFolder = coreCopyFolder();
    options.helper.port = static_cast<std::uint16_t>(helperPort);
    app.reset();
    controller = std::make_unique<CoreController>(h.services, *standIn, options);
    profiles = std::make_unique<profiles::Profiles>(profiles::ProfileServices{
        h.container, *controller, *codec, h.paths, h.logger, fetcher, db.get(), [] {}, [] {}});
    HelperInstallOptions io;
    io.elevator.clear();
    io.installer = TARVIX_HELPER_INSTALL_BIN;
    io.sourceFolder = source.string();
    io.installFolder = (root / "opt/tarvix").string();
    io.extraArgs = {"--root", root.string(), "--systemctl", (standInDir / "systemctl").string()};
    installer = std::make_unique<HelperInstaller>(h.services, controller->helper(),
                                                  [](int port) { return listPortOwnersFromProc(port); }, io);
    makeApp();
  }
  void TearDown() override {
    AppWorld::TearDown();
    // The service the stand-in started (our own child's child).
    auto pidText = ts::ReadFile(standInDir / "KravHelperService.pid");
    if (!pidText.empty()) ::kill(static_cast<pid_t>(std::stol(pidText)), SIGTERM);
    ::unsetenv("KRAV_HELPER_PORT");
  }
  bool serviceRunning() {
    auto pidText = ts::ReadFile(standInDir / "KravHelperService.pid");
    return !pidText.empty() && ::kill(static_cast<pid_t>(std::stol(pidText)), 0) == 0;
  }
  std::string calls() { return ts::ReadFile(standInDir / "calls.log"); }
  // The installer's commands and the service are real: the clock waits
  // for them and for the service to be where the test expects it.
  bool install(const std::function<bool()>& serviceReady) {
    auto done = completionOf(installer->registerHelperService());
    EXPECT_TRUE(advanceUntil([&] { return done.isCompleted(); }, 60s, serviceReady)) << h.logText();
    return done.isCompleted() && *done.value();
  }
  // The installed helper holds its port.
  bool installedListens() {
    for (const auto& owner : listPortOwnersFromProc(helperPort))
      if (owner.path && fs::path(*owner.path) == root / "opt/tarvix/helper") return true;
    return false;
  }
  std::string helperLog() { return ts::ReadFile(root / "opt/tarvix/helper.log"); }

  fs::path root, source, standInDir;
  std::unique_ptr<StandInServiceManager> standIn;
};

TEST_F(HelperInstall, OnlyOurHelperIsEndedAndTheServiceAnswers) {
  // A stranger on the helper's port is left alone; the service then cannot
  // start and the failure is diagnosed.
  {
    LoopbackListener stranger(helperPort);
    ASSERT_GE(stranger.fd, 0);
    // The service has tried the port once before the installer looks.
    EXPECT_FALSE(install([&] { return helperLog().find("failed (attempt 1/5)") != std::string::npos; }));
    EXPECT_TRUE(h.logHas("is held by another program (pid=" + std::to_string(::getpid())));
    EXPECT_TRUE(h.logHas("[helper] start FAILED: runas=true running="));
    EXPECT_TRUE(h.logHas("ping=false helperPath=" + (root / "opt/tarvix/helper").string()));
    EXPECT_TRUE(h.logHas("[helper] helper.log tail ("));
    EXPECT_TRUE(h.logHas("failed (attempt 1/5)"));
    int probe = ::fcntl(stranger.fd, F_GETFD);
    EXPECT_GE(probe, 0);  // still ours, still open
    // Held until the service has given up its five binds.
    ASSERT_TRUE(h.pumpUntil([&] { return !serviceRunning(); }, 20s));
  }
  // What was installed: root-owned (here: ours) programs nobody else may
  // write, and the unit naming the installed helper.
  const fs::path dest = root / "opt/tarvix";
  for (const char* name : {"helper", "KravCore"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dest / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  const std::string unit = ts::ReadFile(root / "etc/systemd/system/KravHelperService.service");
  EXPECT_NE(unit.find("ExecStart=" + (dest / "helper").string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("KillMode=mixed"), std::string::npos);
  EXPECT_NE(calls().find("daemon-reload\nenable --now KravHelperService.service\n"), std::string::npos) << calls();

  // Our own helper, run by hand from the app folder, holds the port: it is
  // ended, the service restarted and answering.
  QProcess own;
  own.setProgram(QString::fromStdString((source / "helper").string()));
  own.start();
  ASSERT_TRUE(own.waitForStarted(5000));
  ASSERT_TRUE(h.pumpUntil([&] { return !listPortOwnersFromProc(helperPort).empty(); }, 10s));
  const auto ownPid = own.processId();
  EXPECT_TRUE(install([&] { return installedListens(); })) << h.logText();
  EXPECT_TRUE(h.logHas(fmt::format("[helper] 端口 {} 被 pid={} 占用，启动前 kill", helperPort, ownPid)))
      << h.logText();
  EXPECT_TRUE(h.pumpUntil([&] { return own.state() == QProcess::NotRunning; }, 10s));
  EXPECT_NE(calls().find("restart KravHelperService.service"), std::string::npos) << calls();
  EXPECT_TRUE(h.logHas("[helper] service running OK"));
  EXPECT_TRUE(*h.run(controller->helper().ping()));

  // Running already: nothing is run.
  const std::string before = calls();
  EXPECT_TRUE(install([&] { return installedListens(); }));
  EXPECT_EQ(calls().find("restart", before.size()), std::string::npos);
  EXPECT_TRUE(h.logHas("initialStatus=WindowsHelperServiceStatus.running"));
}

TEST_F(HelperInstall, TunWithoutTheServiceInstallsRestartsAndEndsQuietly) {
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::tun, c.tun.with(&f::Tun::enable, true)); });
  bool done = false;
  detach([](AppController* a, bool* d) -> QCoro::Task<void> {
    ApplyOptions forced{.force = true};
    auto run = a->applyProfile(std::move(forced));
    co_await std::move(run);
    *d = true;
  }(app.get(), &done));
  // The stage read the switch already; the restart must not bring TUN up
  // on this machine.
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::tun, c.tun.with(&f::Tun::enable, false)); });
  // Once the installer has run, the clock waits for the installed service.
  ASSERT_TRUE(advanceUntil([&] { return done; }, 90s, [&] { return calls().empty() || installedListens(); }))
      << h.logText();
  EXPECT_EQ(app->stageHistory().front(), "profile-update");
  EXPECT_EQ(app->stageHistory().at(1), "request-admin");
  EXPECT_TRUE(h.logHas("[TUN] enable requested"));
  EXPECT_TRUE(h.logHas("[TUN] authorize success"));
  EXPECT_FALSE(h.logHas("[E-SETUP-01]"));
  // The restart: the core now through the service.
  ASSERT_TRUE(advanceUntil([&] { return !app->isRestarting() && controller->connector().isConnected() &&
                                        h.container.read(state::coreStatusProvider) == f::CoreStatus::connected; },
                           60s))
      << h.logText();
  ASSERT_TRUE(advanceUntil([&] { return app->stageHistory().back() == "done"; }, 60s)) << h.logText();
  EXPECT_EQ(controller->launcher().launch()->mode, "helper");

  // Killed under the helper: the tail and exit code come from its logs.
  auto pid = pidRunning(root / "opt/tarvix/KravCore");
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(advanceUntil([&] { return h.logHas("[E-CORE-02] core output tail"); }, 20s)) << h.logText();
  EXPECT_TRUE(h.logHas("[E-CORE-01] core crash | launch=helper"));
  EXPECT_TRUE(h.logHas("exitCode=137 lastActions=[")) << h.logText();  // the helper's "code=137"
  EXPECT_TRUE(h.logHas("    ") && h.logHas("[helper] core started pid="));
}

}  // namespace
}  // namespace tarvix::core
