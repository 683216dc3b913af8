// Test support of the app controller: the real core behind a core
// controller, the profiles over a real database, the global state and the
// app controller on the manual clock.
#pragma once

#include "core/app_controller/app_controller.hpp"
#include "profiles/tests/profiles_testing.hpp"
#include "state/families.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "testing/nginx.hpp"
#include "testing/proxy_peers.hpp"
#include "widgets/global_state.hpp"

#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>

namespace tarvix::core::testing {

namespace f = foundation;
namespace ts = krav::testsupport;
using profiles::testing::curl;
using profiles::testing::readAll;

// The children of this process, reaped or not.
inline std::set<pid_t> childProcesses() {
  const std::string self = std::to_string(::getpid());
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends meanwhile fails the read.
    char buf[512];
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<std::size_t>(n));
    const auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class AppWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    h.subs.push_back(h.container.listen(state::currentProfileIdProvider,
                                        state::Listener<std::optional<std::int64_t>>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::profilesProvider,
                                        state::Listener<std::vector<f::Profile>>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::patchVortaConfigProvider,
                                        state::Listener<f::VortaConfig>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::realTunEnableProvider, state::Listener<bool>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::proxiesStyleSettingProvider,
                                        state::Listener<f::ProxiesStyleProps>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::appSettingProvider,
                                        state::Listener<f::AppSettingProps>([](auto&, auto&) {})));
    mixedPort = ts::FreeLoopbackPort();
    setPatch([&](f::VortaConfig c) { return c.with(&f::VortaConfig::mixedPort, mixedPort); });
    auto options = realCoreOptions();
    options.coreFolder = coreCopyFolder();
    options.helper.port = static_cast<std::uint16_t>(helperPort);
    controller = std::make_unique<CoreController>(h.services, serviceManager, options);
    codec = std::make_unique<profiles::DataCodec>([this]() -> std::optional<profiles::DataCodec::Key> {
      if (auto k = h.deviceKey.key()) return *k;
      return controller->loadDeviceDataKey();
    });
    profiles = std::make_unique<profiles::Profiles>(profiles::ProfileServices{
        h.container, *controller, *codec, h.paths, h.logger, fetcher, db.get(), [] {}, [] {},
        [this](const krav::Error& e) { h.errors.report("profiles", e); }});
    global = std::make_unique<widgets::GlobalState>(h.container.scheduler());
    makeApp();
  }
  void TearDown() override {
    // Work still in flight ends while the controller lives; no recovery
    // starts from it.
    if (app) app->setExiting();
    if (controller) h.run(controller->launcher().shutdownConnector());
    h.pumpUntil([] { return false; }, 300ms);
    app.reset();
    h.subs.clear();
  }
  ~AppWorld() override { db->close(); }

  virtual void makeApp() {
    app = std::make_unique<AppController>(
        AppControllerServices{.core = h.services,
                              .controller = *controller,
                              .codec = *codec,
                              .profiles = *profiles,
                              .global = *global,
                              .installer = installer.get()});
    app->markAttached();
    app->markInitialised();
  }

  // A copy of the core in a folder of the test's own: a test may make it
  // unrunnable.
  std::string coreCopyFolder() {
    const fs::path folder = h.dir / "bin";
    fs::create_directories(folder);
    fs::copy_file(TARVIX_CORE_BIN, folder / "KravCore", fs::copy_options::overwrite_existing);
    fs::permissions(folder / "KravCore", fs::perms(0755));
    return folder.string();
  }
  template <class F>
  void setPatch(F&& change) {
    auto& n = h.container.notifier(state::patchVortaConfigProvider);
    n.setState(change(n.state()));
  }
  void startCore() {
    ASSERT_TRUE(h.run(controller->connectCore()));
    ASSERT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected) << h.logText();
    auto st = h.run(controller->initCore());
    ASSERT_TRUE(st && *st);
    h.container.notifier(state::initProvider).setState(true);
  }
  std::string home() { return *h.paths.homeDirPath(); }

  // A stored profile with its encrypted file.
  f::Profile storeProfile(const std::string& label, const std::string& document) {
    auto p = profiles::newProfile({}, label);
    EXPECT_TRUE(p);
    const auto dir = fs::path(*h.paths.profilesDirPath());
    fs::create_directories(dir);
    EXPECT_TRUE(profiles::writeFileAtomically((dir / (std::to_string(p->id) + ".yaml")).string(),
                                              *codec->encode(document)));
    auto stored = profiles->putProfile(*p);
    settleProfiles(1);
    return stored;
  }
  // The list once the database's stream agrees with it.
  void settleProfiles(std::size_t n) {
    auto size = [&] { return h.container.read(state::profilesProvider).size(); };
    EXPECT_TRUE(h.pumpUntil([&] { return size() == n; }, 10s));
    h.pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(h.pumpUntil([&] { return size() == n; }, 10s));
  }

  // The last actions sent (at most 20), oldest first.
  std::vector<std::string> recentActions() {
    std::vector<std::string> out;
    for (const auto& a : controller->connector().lastActions()) out.push_back(a.method);
    return out;
  }
  // Requests of a method written so far.
  std::uint64_t sent(const std::string& method) {
    const auto& m = controller->connector().stats().sentByMethod;
    auto it = m.find(method);
    return it == m.end() ? 0 : it->second;
  }
  std::int64_t corePid() {
    auto launch = controller->launcher().launch();
    return launch && launch->process ? static_cast<std::int64_t>(launch->process->processId()) : 0;
  }
  // Moves the manual clock a second at a time (turning the loop between)
  // until the condition holds; false after `limit` of clock time. The
  // clock's timeouts wait for real processes: before each step the real
  // work under way ends first (a process started since the call, a core
  // not yet connected, `settled` not yet holding), within 30 s of real time
  // in all so that a test's broken peer still times out.
  bool advanceUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s,
                    const std::function<bool()>& settled = {}) {
    const auto before = childProcesses();
    const auto patience = std::chrono::steady_clock::now() + 30s;
    auto quiet = [&] {
      return done() || std::chrono::steady_clock::now() > patience ||
             (!realWorkPending(before) && (!settled || settled()));
    };
    for (auto moved = 0s; moved <= limit; moved += 1s) {
      if (h.pumpUntil(done, 50ms)) return true;
      h.pumpUntil(quiet, 40s);
      if (done()) return true;
      h.manual->advance(1s);
    }
    return false;
  }
  bool realWorkPending(const std::set<pid_t>& before) {
    for (pid_t p : childProcesses()) {
      if (before.count(p)) continue;
      std::error_code ec;
      if (fs::read_symlink(fs::path("/proc") / std::to_string(p) / "exe", ec).filename() != "KravCore") return true;
    }
    auto launch = controller->launcher().launch();
    return launch && launch->process && launch->process->state() == QProcess::Running &&
           !controller->connector().isConnected();
  }
  int logCount(std::string_view text) {
    int n = 0;
    for (const auto& l : h.logLines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  ts::TempDir dbDir{"tarvix-app-db"};
  std::unique_ptr<database::AppDatabase> db = std::make_unique<database::AppDatabase>(
      [p = (dbDir / "database.sqlite").string()] { return krav::Result<std::string>(p); });
  Harness h{true, {state::appDatabaseProvider.overrideWithValue(db.get())}};
  FixedServiceManager serviceManager;
  profiles::testing::ScriptedFetcher fetcher;
  std::unique_ptr<CoreController> controller;
  std::unique_ptr<profiles::DataCodec> codec;
  std::unique_ptr<profiles::Profiles> profiles;
  std::unique_ptr<widgets::GlobalState> global;
  std::unique_ptr<HelperInstaller> installer;
  std::unique_ptr<AppController> app;
  int mixedPort = 0;
  int helperPort = 1;  // nothing listens there
};

}  // namespace tarvix::core::testing
