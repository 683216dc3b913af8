/*
 * Checks the system proxy from the text conversions up to the host that follows the app's state.
 * The desktop cases run DesktopProxyPlatform against the real settings tools, with environment
 * variables pointing them at a temporary folder, and compare what the tools stored. The
 * SystemProxyControl case uses a recording platform to check the order of queued requests. The
 * SystemProxyHost cases change state in a container, turn the event loop until the host has
 * settled, and then compare the platform's calls and the log.
 */
#include "foundation/logging.hpp"
#include "shell/system_proxy.hpp"
#include "shell/tests/shell_testing.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <deque>
#include <mutex>

namespace tarvix::shell {
namespace {

using namespace testing;
using foundation::runTool;

TEST(SystemProxyBypass, PerDesktop) {
  struct Case {
    std::string in;
    std::vector<std::string> gnome, kde;
  };
  // A pattern cut inside an octet becomes the fewest blocks that cover it. For "172.2*" the second
  // octet may be 2, 20 to 29 or 200 to 255: 2 is one /16, 20-23 and 24-27 are /14, 28-29 is /15,
  // 200-207 is /13, 208-223 is /12 and 224-255 is /11. An entry with a comma is dropped for KDE,
  // whose list is joined with commas, but fits in a GNOME array.
  const std::vector<Case> cases = {
      {"localhost", {"localhost"}, {"localhost"}},
      {"*.local", {"*.local"}, {".local"}},
      {"<local>", {}, {}},
      {"127.*", {"127.0.0.0/8"}, {"127.0.0.0/8"}},
      {"192.168.*", {"192.168.0.0/16"}, {"192.168.0.0/16"}},
      {"10.1.2.*", {"10.1.2.0/24"}, {"10.1.2.0/24"}},
      {"172.2*",
       {"172.2.0.0/16", "172.20.0.0/14", "172.24.0.0/14", "172.28.0.0/15", "172.200.0.0/13", "172.208.0.0/12",
        "172.224.0.0/11"},
       {"172.2.0.0/16", "172.20.0.0/14", "172.24.0.0/14", "172.28.0.0/15", "172.200.0.0/13", "172.208.0.0/12",
        "172.224.0.0/11"}},
      {"a,b", {"a,b"}, {}},
      {"bad\nentry", {}, {}},
      {"  spaced.example  ", {"spaced.example"}, {"spaced.example"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassForGnome({c.in}), c.gnome) << c.in;
    EXPECT_EQ(bypassForKde({c.in}), c.kde) << c.in;
  }
  // Quotes and backslashes are escaped, as they would otherwise end or change the string. An empty
  // array carries its type, since a bare [] does not tell GVariant what its elements are.
  EXPECT_EQ(gvariantStringArray({"it's", "back\\slash"}), "['it\\'s', 'back\\\\slash']");
  EXPECT_EQ(gvariantStringArray({}), "@as []");
}

ToolRun gsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}
// The answer is GVariant text without its final newline, so a string keeps its quotes: the mode
// reads as 'manual', quotes included, while a port is a bare number.
std::string gget(const std::string& schema, const std::string& key) {
  auto r = gsettings({"get", schema, key});
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class GnomeProxy : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  fs::path dir = testDir("sysproxy");
  // The keyfile backend stores settings in a file below XDG_CONFIG_HOME, so the tests leave the
  // settings of the running desktop alone. dir must be declared before config and record, which
  // are built from it.
  ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  std::string record = (dir / "system-proxy.json").string();
};

TEST_F(GnomeProxy, SetsAndUndoesOnlyItsOwn) {
  DesktopProxyPlatform platform(record, Desktop::gnome);
  // Nothing recorded: a stop leaves the desktop as it is.
  ASSERT_TRUE(gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"}).ok());
  ASSERT_TRUE(gsettings({"set", "org.gnome.system.proxy.http", "host", "'proxy.corp'"}).ok());
  auto st = platform.stopProxy();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");

  st = platform.startProxy(7890, {"localhost", "192.168.*", "it's.example"});
  // Two checks in one: st tells that there was no error, *st that the answer was true. The message
  // reads the error just when there is one.
  ASSERT_TRUE(st && *st) << (st ? "" : st.error().Message());
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "port"), "7890");
  EXPECT_EQ(gget("org.gnome.system.proxy.socks", "port"), "7890");
  // The apostrophe makes the round trip: it is written escaped within single quotes, and gsettings
  // prints such a string in double quotes.
  EXPECT_EQ(gget("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '192.168.0.0/16', \"it's.example\"]");
  EXPECT_TRUE(fs::exists(record));

  // The user points https elsewhere meanwhile: that stays.
  ASSERT_TRUE(gsettings({"set", "org.gnome.system.proxy.https", "host", "'mine.example'"}).ok());
  // The stop puts back what was there before the start, mode 'manual' and host 'proxy.corp', but
  // leaves a key that no longer holds the value the start wrote. The record file goes with it, so
  // a further stop has nothing to undo.
  st = platform.stopProxy();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_EQ(gget("org.gnome.system.proxy.https", "host"), "'mine.example'");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(GnomeProxy, MissingFacilitiesSayWhy) {
  {
    // No such folder was made, so the tool cannot be found. The block's end restores PATH for the
    // next part.
    ScopedEnv path("PATH", (dir / "empty").string());
    DesktopProxyPlatform platform(record, Desktop::gnome);
    auto st = platform.startProxy(7890, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "gsettings: could not be started (is it installed?)");
  }
  {
    // Overrides the fixture's keyfile backend for this block; its destructor brings that value
    // back.
    ScopedEnv memory("GSETTINGS_BACKEND", "memory");
    DesktopProxyPlatform platform(record, Desktop::gnome);
    auto st = platform.startProxy(7890, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("memory backend"), std::string::npos);
  }
  {
    writeScript(dir / "gsettings", "sleep 30");
    // The injected runner swaps the program for the sleeping script and cuts the limit to 200ms,
    // so the time-out is reached quickly.
    DesktopProxyPlatform platform(record, Desktop::gnome, [&](const std::vector<std::string>& argv) {
      auto a = argv;
      a[0] = (dir / "gsettings").string();
      return runTool(a, 200ms);
    });
    auto st = platform.startProxy(7890, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "gsettings: no answer within its time limit");
  }
}

TEST(KdeProxy, WritesKioslavercAndSignals) {
  ensureApplication();
  fs::path dir = testDir("kdeproxy");
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  fs::create_directories(dir / "bin");
  writeScript(dir / "bin" / "dbus-send", "echo \"$@\" >> " + (dir / "signals").string());
  ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  if (runTool({"kwriteconfig5", "--help"}).started == false) GTEST_SKIP() << "kwriteconfig5 missing";
  DesktopProxyPlatform platform((dir / "rec.json").string(), Desktop::kde);
  auto st = platform.startProxy(7891, {"*.lan", "10.*", "<local>"});
  ASSERT_TRUE(st && *st) << (st ? "" : st.error().Message());
  auto rc = readFile(dir / "config" / "kioslaverc");
  EXPECT_NE(rc.find("httpProxy=http://127.0.0.1 7891"), std::string::npos) << rc;
  EXPECT_NE(rc.find("socksProxy=socks://127.0.0.1 7891"), std::string::npos) << rc;
  EXPECT_NE(rc.find("NoProxyFor=.lan,10.0.0.0/8"), std::string::npos) << rc;
  EXPECT_NE(rc.find("ProxyType=1"), std::string::npos) << rc;
  EXPECT_NE(readFile(dir / "signals").find("org.kde.KIO.Scheduler.reparseSlaveConfiguration"), std::string::npos);
  st = platform.stopProxy();
  ASSERT_TRUE(st && *st);
  rc = readFile(dir / "config" / "kioslaverc");
  // The config folder started out empty, so undoing means that the keys are gone, not set to
  // another value.
  EXPECT_EQ(rc.find("ProxyType"), std::string::npos) << rc;
  EXPECT_EQ(rc.find("httpProxy"), std::string::npos) << rc;
}

// A platform that records its calls and holds each until released.
class HeldPlatform final : public ProxyPlatform {
 public:
  krav::Result<bool> startProxy(int port, const std::vector<std::string>&) override {
    return record("start " + std::to_string(port));
  }
  krav::Result<bool> stopProxy() override { return record("stop"); }
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  krav::Result<bool> record(std::string what) {
    // The first call is slow: a later one must still not overtake it.
    if (first_.exchange(false)) std::this_thread::sleep_for(150ms);
    // Taken after the sleep: if the lock were held while sleeping, the mutex itself would make a
    // second call wait, and the test could not notice requests running side by side.
    std::lock_guard l(m_);
    calls_.push_back(std::move(what));
    return true;
  }
  std::atomic<bool> first_{true};
  std::mutex m_;
  std::vector<std::string> calls_;
};

TEST(SystemProxyChain, OrderKeptAndExitStopsLast) {
  ensureApplication();
  auto scheduler = state::makeQtScheduler();
  HeldPlatform platform;
  SystemProxyControl control(platform, *scheduler);
  // The five requests are made back to back without turning the loop, so the later ones arrive
  // while the slow first stop is still to be finished. Port 0 and the request after the exit stop
  // must not show up among the platform's calls.
  auto a = core::completionOf(control.stopProxy());
  auto b = core::completionOf(control.setProxy(7890, {}));
  auto bad = core::completionOf(control.setProxy(0, {}));
  auto exit = core::completionOf(control.stopProxyForExit());
  auto late = core::completionOf(control.setProxy(7891, {}));
  ASSERT_TRUE(pumpUntil([&] { return exit.isCompleted() && late.isCompleted(); }));
  EXPECT_EQ(platform.calls(), (std::vector<std::string>{"stop", "start 7890", "stop"}));
  ASSERT_TRUE(bad.value()->ok());
  // A refused request is a value of false, not an error, hence the ok() check before the double
  // dereference.
  EXPECT_FALSE(**bad.value());
  EXPECT_FALSE(**late.value());
}

TEST(SystemProxyHost, FollowsProxyStateAndLogsFailures) {
  ensureApplication();
  fs::path dir = testDir("proxyhost");
  foundation::AppLogger logger([dir]() -> krav::Result<std::string> { return dir.string(); });
  // Start fails with a tool's error, stop answers; the port is set by the
  // core patch.
  class Scripted final : public ProxyPlatform {
   public:
    krav::Result<bool> startProxy(int port, const std::vector<std::string>&) override {
      calls.push_back("start " + std::to_string(port));
      if (port == 7000) return krav::Error::New("gsettings: exit code 1: No such schema");
      return true;
    }
    krav::Result<bool> stopProxy() override {
      calls.push_back("stop");
      return true;
    }
    std::vector<std::string> calls;
  } platform;
  auto scheduler = state::makeQtScheduler();
  state::Container container({}, scheduler);
  SystemProxyControl control(platform, *scheduler);
  // Declared last so that it is destroyed first, while the container, control and logger given to
  // it still exist.
  SystemProxyHost host(container, control, logger);
  auto settle = [&] { return pumpUntil([&] { return host.settled().isCompleted(); }); };
  ASSERT_TRUE(settle());
  auto setPort = [&](std::int64_t port) {
    auto& n = container.notifier(state::patchVortaConfigProvider);
    n.setState(n.state().with(&foundation::VortaConfig::mixedPort, port));
  };
  auto& net = container.notifier(state::networkSettingProvider);
  net.setState(net.state().with(&foundation::NetworkProps::systemProxy, true));
  ASSERT_TRUE(settle());
  // The port alone causes no call while the proxy is stopped; a run time with a value means
  // running, and then "start 7000" fails. Port 0 later reaches just the log, and an empty run time
  // brings the final stop.
  setPort(7000);
  container.notifier(state::runTimeProvider).setState(std::int64_t{1});
  ASSERT_TRUE(settle());
  setPort(0);
  ASSERT_TRUE(settle());
  container.notifier(state::runTimeProvider).setState(std::nullopt);
  ASSERT_TRUE(settle());
  // Once at creation, again when the switch turned on (proxy stopped),
  // the failing start, nothing for port 0, the stop.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"stop", "stop", "start 7000", "stop"}));
  logger.flush().wait();
  std::string text;
  for (const auto& l : logger.readLogLines().value_or(std::vector<std::string>{})) text += l + "\n";
  EXPECT_NE(text.find("[proxy] update system proxy failed | error: gsettings: exit code 1: No such schema"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[proxy] update system proxy failed enable=true port=0"), std::string::npos) << text;
}

// Its release stops the following; a later change reaches no platform.
TEST(SystemProxyHost, ReleasedItFollowsNoMore) {
  ensureApplication();
  fs::path dir = testDir("proxyhost-release");
  foundation::AppLogger logger([dir]() -> krav::Result<std::string> { return dir.string(); });
  class Counted final : public ProxyPlatform {
   public:
    krav::Result<bool> startProxy(int, const std::vector<std::string>&) override { return ++calls, true; }
    krav::Result<bool> stopProxy() override { return ++calls, true; }
    int calls = 0;
  } platform;
  auto scheduler = state::makeQtScheduler();
  state::Container container({}, scheduler);
  SystemProxyControl control(platform, *scheduler);
  ReleaseSteps steps("SystemProxyHost");
  {
    SystemProxyHost host(container, control, logger);
    ASSERT_TRUE(pumpUntil([&] { return host.settled().isCompleted(); }));
  }
  EXPECT_EQ(steps.parts, (std::vector<std::string>{"proxyState", "base"}));
  // The host has already called the platform at its creation, so the count is compared with this
  // value and not with zero.
  const int before = platform.calls;
  auto& net = container.notifier(state::networkSettingProvider);
  net.setState(net.state().with(&foundation::NetworkProps::systemProxy, true));
  // The condition never holds, so this simply turns the loop for 100ms and gives a late reaction
  // time to appear.
  pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(platform.calls, before);
}

}  // namespace
}  // namespace tarvix::shell
