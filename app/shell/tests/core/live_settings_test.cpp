// The live core settings update against the real core: a mode change
// reaches the core once, 600 ms after the change (on the manual clock),
// and takes effect: with a rule that rejects everything, "direct" lets
// curl through the mixed port reach nginx.
#include "core/tests/app_testing.hpp"
#include "shell/app_runtime.hpp"
#include "profiles/controller_secret.hpp"
#include "state/settings_notifiers.hpp"

#include <boost/json.hpp>

namespace tarvix::shell {
namespace {

namespace f = foundation;
using core::testing::AppWorld;
using core::testing::curl;
namespace ts = krav::testsupport;
using namespace std::chrono_literals;

class LiveSettings : public AppWorld {
 protected:
  // The live update as the shell wires it: every change of the live
  // fields schedules the debounced push.
  void goLive() {
    live = std::make_unique<LiveCoreSettings>(h.container, *controller, *app, h.notices);
    sub = h.container.listen(state::updateParamsProvider,
                             state::Listener<f::UpdateParams>([this](const auto& prev, const f::UpdateParams& next) {
                               if (prev && *prev == next) return;
                               live->scheduleCoreConfigUpdate();
                             }));
  }
  // Moves past the 600 ms debounce and turns the loop.
  void settleDebounce() {
    h.manual->advance(601ms);
    h.pumpUntil([] { return false; }, 200ms);
  }
  std::unique_ptr<LiveCoreSettings> live;
  state::ProviderSubscription sub;
};

constexpr const char* kController = "http://127.0.0.1:26890/configs";

// The status code of a controller request, with the secret or without.
std::string controllerStatus(const std::string& secret) {
  std::string args = "-o /dev/null -w '%{http_code}' ";
  if (!secret.empty()) args += "-H 'Authorization: Bearer " + secret + "' ";
  const std::string out = curl(args + kController);  // curl's own message first, when it fails
  return out.size() >= 3 ? out.substr(out.size() - 3) : out;
}

// The core's running general settings, read through its controller.
boost::json::object runningConfigs(const std::string& secret) {
  const std::string body = curl("-H 'Authorization: Bearer " + secret + "' " + kController);
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object();
}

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

// The controller opened by the live update carries the app's secret (a
// subscription's is replaced); the IPv6 switch flipped twice inside the
// debounce sends one update with the final value; keep-alive waits for
// the next forced apply. One core for the three, as CI time is short.
TEST_F(LiveSettings, ControllerSecretIpv6BurstAndKeepAliveAtTheNextApply) {
  storeProfile("Direct",
               "proxies: []\nsecret: theirs\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n");
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::keepAliveInterval, std::int64_t(30)); });
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s)) << h.logText();
  const std::string secret = profiles::controllerSecret(h.memorySecrets).reveal();
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(controllerStatus(secret), "000");  // closed: nothing listens

  goLive();
  auto before = sent("updateConfig");
  setPatch([](f::VortaConfig c) {
    return c.with(&f::VortaConfig::externalController, f::ExternalControllerStatus::open);
  });
  settleDebounce();
  ASSERT_TRUE(h.pumpUntil([&] { return sent("updateConfig") == before + 1; }, 10s));
  // The core now serves "127.0.0.1:26890", behind the secret.
  ASSERT_TRUE(h.pumpUntil([&] { return controllerStatus(secret) == "200"; }, 10s)) << controllerStatus(secret);
  EXPECT_EQ(controllerStatus(""), "401");
  EXPECT_EQ(controllerStatus("theirs"), "401");
  const bool ipv6 = runningConfigs(secret).at("ipv6").as_bool();

  // Twice within 600 ms: one update, with the last value.
  before = sent("updateConfig");
  setPatch([&](f::VortaConfig c) { return c.with(&f::VortaConfig::ipv6, !ipv6); });
  h.manual->advance(300ms);
  h.pumpUntil([] { return false; }, 50ms);
  setPatch([&](f::VortaConfig c) { return c.with(&f::VortaConfig::ipv6, ipv6); });
  h.manual->advance(599ms);
  h.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent("updateConfig"), before);
  settleDebounce();
  ASSERT_TRUE(h.pumpUntil([&] { return sent("updateConfig") == before + 1; }, 10s));
  h.manual->advance(5s);
  h.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent("updateConfig"), before + 1);
  EXPECT_EQ(runningConfigs(secret).at("ipv6").as_bool(), ipv6);

  // Keep-alive is no live field: the core keeps 30 s until a forced apply.
  EXPECT_EQ(runningConfigs(secret).at("keep-alive-interval"), 30);
  before = sent("updateConfig");
  const auto setups = sent("setupConfig");
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::keepAliveInterval, std::int64_t(45)); });
  settleDebounce();
  h.manual->advance(5s);
  h.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent("updateConfig"), before);
  EXPECT_EQ(sent("setupConfig"), setups);
  EXPECT_EQ(runningConfigs(secret).at("keep-alive-interval"), 30);
  h.run(app->forceApplyProfileIfStarted());
  EXPECT_EQ(sent("setupConfig"), setups + 1);
  ASSERT_TRUE(h.pumpUntil([&] { return runningConfigs(secret).contains("keep-alive-interval") &&
                                       runningConfigs(secret).at("keep-alive-interval") == 45; }, 10s))
      << boost::json::serialize(runningConfigs(secret));
  // The re-made controller keeps the secret.
  EXPECT_EQ(controllerStatus(""), "401");
  EXPECT_EQ(controllerStatus(secret), "200");
}

}  // namespace
}  // namespace tarvix::shell
