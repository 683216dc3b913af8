// The mixed-port repair on the real clock (its waits are bounded by 2 s):
// a foreign holder gives the next free port for this run, a leftover real
// core (started through the caller tool) is ended and the port freed.
#include "core_testing.hpp"

#include "caller/caller.hpp"
#include "state/profile_providers.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/peer.hpp"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvix::core {
namespace {

using namespace testing;
namespace f = foundation;
namespace ts = krav::testsupport;

// Each test gets a free loopback port of its own as the mixed port in the settings, and a
// controller built over the harness's services. The tests then call the repair directly and judge
// it by the override, the log and the port itself.
class PortRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = ts::FreeLoopbackPort();
    // The setting is changed before any repair runs, so the port under test is the one the repair
    // finds as the configured mixed port.
    h.container.notifier(state::patchVortaConfigProvider).setState(
        h.container.read(state::patchVortaConfigProvider).with(&f::VortaConfig::mixedPort, port));
    controller = std::make_unique<CoreController>(h.services, services, realCoreOptions());
  }
  // Empty while the configured port is in use; a value is the port that replaces it for this
  // session, with the setting left alone.
  std::optional<std::int64_t> override() { return h.container.read(state::mixedPortOverrideProvider); }

  // Members are destroyed in reverse order, so the controller goes before the service manager and
  // the harness it was built on.
  Harness h{false};
  FixedServiceManager services;
  std::unique_ptr<CoreController> controller;
  int port = 0;
};

TEST_F(PortRepairTest, AFreePortNeedsNothing) {
  // Other tests pick free ports at the same time and may take this one
  // between its choice and the check: then the check is made again with
  // another free port (a few times at most).
  int attempt = 0;
  // A round without an override leaves the loop early. After three rounds that all met a conflict
  // the override is still set and the check below the loop fails.
  for (; attempt < 3; ++attempt) {
    if (attempt > 0) {
      port = ts::FreeLoopbackPort();
      h.container.notifier(state::patchVortaConfigProvider).setState(
          h.container.read(state::patchVortaConfigProvider).with(&f::VortaConfig::mixedPort, port));
    }
    ASSERT_TRUE(h.run(controller->portRepair().resolveMixedPortConflict()));
    if (!override()) break;
  }
  EXPECT_FALSE(override());
  // The log is only checked when the first round passed, since a retry means an earlier round met
  // a conflict and may have logged it.
  if (attempt == 0) EXPECT_TRUE(h.logLines().empty()) << h.logText();
}

TEST_F(PortRepairTest, AForeignHolderGivesTheNextFreePort) {
  // The listener lives in the test process, so the port's owner is this very program, whose path
  // is not the core's.
  LoopbackListener held(port);
  ASSERT_GE(held.fd, 0);
  ASSERT_TRUE(h.run(controller->portRepair().resolveMixedPortConflict()));
  held.close();
  ASSERT_TRUE(override());
  // With port 40000 the replacement must lie from 40001 to 40030.
  EXPECT_GT(*override(), port);
  EXPECT_LE(*override(), port + 30);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(h.logHas(fmt::format("[E-PORT-01] mixed port {} in use (pid={} exe={}), using {} for this session "
                                   "(setting stays {})",
                                   port, ::getpid(), self, *override(), port)))
      << h.logText();
  // An owner that is not a core must be left running; here a signal would hit the test itself.
  EXPECT_FALSE(h.logHas("terminate"));
}

TEST_F(PortRepairTest, ALeftoverCoreIsEndedAndThePortFreed) {
  ts::TempDir home("tarvix-leftover");
  krav::caller::Options options;
  options.corePath = TARVIX_CORE_BIN;
  options.outputFile = (home / "core.log").string();
  auto started = krav::caller::Caller::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& core = **started;
  // The call takes its argument as JSON text inside a JSON string, so the object is serialized
  // first and then wrapped as a value.
  boost::json::object init{{"home-dir", home.path().string()}, {"version", 1}, {"key", ""}};
  ASSERT_TRUE(core.Call("initVorta", boost::json::value(boost::json::serialize(init))).ok());
  // The configuration must be in the home folder before setupConfig, as the call itself passes
  // only an empty object and no port.
  ts::WriteFile(home / "config.yaml", "mixed-port: " + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(core.Call("setupConfig", boost::json::value("{}")).ok());
  ASSERT_TRUE(core.Call("startListener").ok());
  // The repair must not start before the core really holds the port, or it would find no conflict
  // and the test would prove nothing.
  ASSERT_TRUE(h.pumpUntil([&] { return ts::LoopbackPortOpen(static_cast<uint16_t>(port)); }));

  // These checks pin down the case: one owner, the started core, with a path equal to the
  // launcher's. Without that match the repair would treat it as a foreign holder.
  auto owners = controller->portRepair().listPortOwners(port);
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].pid, core.Pid());
  EXPECT_TRUE(isCoreExecutablePath(owners[0].path, controller->launcher().coreExecutablePath()));

  ASSERT_TRUE(h.run(controller->portRepair().resolveMixedPortConflict()));
  EXPECT_FALSE(override());
  EXPECT_TRUE(isPortFree(port));
  EXPECT_TRUE(h.logHas(fmt::format("[E-PORT-01] mixed port {} held by a leftover core (pid={} exe={}), terminate sent",
                                   port, core.Pid(), *owners[0].path)))
      << h.logText();
  EXPECT_GE(core.WaitExit(std::chrono::seconds(5)), -1);
}

TEST(PortRepair, CorePathsCompareCanonicallyAndCaseSensitively) {
  ts::TempDir dir("tarvix-paths");
  ts::WriteFile(dir / "KravCore", "");
  // The folder must exist so that "sub/.." resolves to the folder above it.
  fs::create_directories(dir / "sub");
  const std::string core = (dir / "KravCore").string();
  EXPECT_TRUE(isCoreExecutablePath((dir / "sub" / ".." / "KravCore").string(), core));
  EXPECT_FALSE(isCoreExecutablePath((dir / "kravcore").string(), core));
  // The same file name in another folder is not enough, and an owner whose path is unknown or
  // empty is not taken for a core.
  EXPECT_FALSE(isCoreExecutablePath((dir / "sub" / "KravCore").string(), core));
  EXPECT_FALSE(isCoreExecutablePath(std::nullopt, core));
  EXPECT_FALSE(isCoreExecutablePath(std::string(), core));
}

TEST(PortRepair, FreePortSearchStopsAt65535) {
  // Whatever is taken above 65530, nothing beyond 65535 is tried.
  auto free = findFreePortAfter(65530);
  // An empty result is allowed, because 65531 to 65535 may all be taken on the machine that runs
  // the test.
  if (free) {
    EXPECT_GT(*free, 65530);
    EXPECT_LE(*free, 65535);
  }
  // The search begins one above the given port, so 65535 leaves no candidate.
  EXPECT_FALSE(findFreePortAfter(65535));
}

}  // namespace
}  // namespace tarvix::core
