// The connections page's loop against the real KravCore: it asks after the
// first frame and a second after each answer, shows the core's live
// connections, and ends with the page.
#include "../../core/tests/core_testing.hpp"
#include "shell/tests/shell_testing.hpp"

#include "shell/live_state_core.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/peer.hpp"

#include <QtGui/QGuiApplication>

namespace tarvix::shell {
namespace {

using core::testing::Harness;
using core::testing::LoopbackListener;
using core::testing::realCoreOptions;
using core::testing::tunnelThrough;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace f = foundation;
namespace ts = krav::testsupport;

TEST(ConnectionsPageCore, TheLoopShowsTheCoresConnectionsAndEndsWithThePage) {
  tarvix::shell::testing::ensureApplication();
  Harness h;
  core::FixedServiceManager services;
  // The same port goes into the patched settings here and into config.yaml below, so the tunnel
  // opened through mixedPort meets the core's listener.
  int mixedPort = ts::FreeLoopbackPort();
  h.container.notifier(state::patchVortaConfigProvider)
      .setState(h.container.read(state::patchVortaConfigProvider).with(&f::VortaConfig::mixedPort, mixedPort));
  auto controller = std::make_unique<core::CoreController>(h.services, services, realCoreOptions());
  ASSERT_TRUE(h.run(controller->connectCore()));
  ASSERT_TRUE(*h.run(controller->initCore()));
  std::string home = *h.paths.homeDirPath();
  // Written before setupConfig runs. The single rule MATCH,DIRECT sends everything straight out,
  // so the tunnel reaches the loopback sink without a proxy.
  ts::WriteFile(fs::path(home) / "config.yaml",
                "mixed-port: " + std::to_string(mixedPort) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n");
  auto setup = h.run(controller->setupConfig(f::SetupParams{}));
  ASSERT_TRUE(setup && *setup);
  ASSERT_TRUE(**h.run(controller->startListener()));
  LoopbackListener sink;
  int tunnel = tunnelThrough(mixedPort, sink.port);
  ASSERT_GE(tunnel, 0);
  // The core has to have reported the tunnel before the page exists; otherwise the first answer
  // could come back without the row that is checked below.
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::requestsProvider).size() >= 1; }));

  int asks = 0;
  auto fromCore = connectionsFromCore(*controller);
  // Counts questions, while refreshes() counts answers, so a question still under way shows up
  // too. The page calls this through references to asks and fromCore, which must outlive it.
  ConnectionsFetch counted = [&](auto done) {
    ++asks;
    fromCore(std::move(done));
  };
  auto page = std::make_unique<ConnectionsPageState>(*h.manual, counted, afterFrameOn(*h.manual));
  ASSERT_TRUE(h.pumpUntil([&] { return page->refreshes() == 1; }));
  EXPECT_GE(page->model().rowCount(), 1);
  // The sink's port is in the destination, which ties the first row to this very tunnel.
  EXPECT_EQ(page->model().data(page->model().index(0), TrackerInfoListModel::DestinationRole).toString(),
            QStringLiteral("127.0.0.1:%1").arg(sink.port));
  // 999 ms after the first answer nothing is asked; the next millisecond makes the full second and
  // brings question two.
  h.manual->advance(999ms);
  EXPECT_EQ(asks, 1);
  h.manual->advance(1ms);
  ASSERT_TRUE(h.pumpUntil([&] { return page->refreshes() == 2; }));
  EXPECT_EQ(asks, 2);
  // Five seconds would be room for five more questions. The predicate that is never true just
  // turns the loop for 200 ms, so that a late one would still be counted.
  page.reset();
  h.manual->advance(5s);
  h.pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(asks, 2);
  ::close(tunnel);
  h.run(controller->launcher().shutdownConnector());
}

}  // namespace
}  // namespace tarvix::shell
