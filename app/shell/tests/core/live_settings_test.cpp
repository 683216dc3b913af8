// The live core settings update against the real core: a mode change
// reaches the core once, 600 ms after the change (on the manual clock),
// and takes effect: with a rule that rejects everything, "direct" lets
// curl through the mixed port reach nginx.
#include "core/tests/app_testing.hpp"
#include "shell/app_runtime.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::shell {
namespace {

namespace f = foundation;
using core::testing::AppWorld;
using core::testing::curl;
namespace ts = krav::testsupport;
using namespace std::chrono_literals;

class LiveSettings : public AppWorld {};

TEST_F(LiveSettings, ModeChangeReachesTheCoreOnce600msLater) {
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "hello.txt", "hello direct\n");
  storeProfile("Reject", "proxies: []\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,REJECT\n");
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s)) << h.logText();
  const std::string through = "-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + nginx.Url("hello.txt");
  EXPECT_NE(curl(through), "hello direct\n");

  LiveCoreSettings live(h.container, *controller, *app, h.notices);
  auto sub = h.container.listen(state::updateParamsProvider,
                                state::Listener<f::UpdateParams>([&](const auto& prev, const f::UpdateParams& next) {
                                  if (prev && *prev == next) return;
                                  live.scheduleCoreConfigUpdate();
                                }));
  const auto before = sent("updateConfig");
  // A burst: global, then direct; one push with the last value.
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::mode, f::Mode::global); });
  h.manual->advance(100ms);
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::mode, f::Mode::direct); });
  h.manual->advance(599ms);
  h.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent("updateConfig"), before);
  h.manual->advance(1ms);
  ASSERT_TRUE(h.pumpUntil([&] { return sent("updateConfig") == before + 1; }, 10s));
  EXPECT_EQ(live.pushes(), 1);
  ASSERT_TRUE(h.pumpUntil([&] { return curl(through) == "hello direct\n"; }, 10s)) << curl(through);
  h.manual->advance(5s);
  h.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent("updateConfig"), before + 1);
}

}  // namespace
}  // namespace tarvix::shell
