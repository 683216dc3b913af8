// The shared bulk delay test against the real core: 250 nodes over three
// microsocks and a dead port, all asked at once, the lists sorted again
// once; the live nodes answer in ms (green on the node list's chip), the
// dead ones time out.
#include "actions_testing.hpp"

#include "pages/proxies/delay_tests.hpp"
#include "pages/proxies/group_list.hpp"
#include "state/runtime.hpp"
#include "testing/proxy_peers.hpp"

namespace tarvix::pages::actions {
namespace {

namespace f = foundation;
namespace ts = krav::testsupport;

using namespace std::chrono_literals;

class BulkDelay : public testing::ActionsWorld {};

TEST_F(BulkDelay, TwoHundredFiftyNodesAtOnceSortOnceAnswerOrTimeOut) {
  ts::Nginx web;
  ASSERT_TRUE(web.Start(h.dir / "nginx"));
  ts::WriteFile(web.Www() / "ok", "ok");
  std::vector<std::unique_ptr<ts::ProxyPeer>> socks;
  for (int i = 0; i < 3; ++i) {
    socks.push_back(std::make_unique<ts::ProxyPeer>());
    ASSERT_TRUE(socks.back()->RunMicrosocks());
  }
  const std::uint16_t dead = ts::FreeLoopbackPort();  // nothing listens there
  std::string doc = "proxies:\n";
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) {
    const bool live = i % 25 != 0;  // 10 dead
    const auto port = live ? socks[std::size_t(i % 3)]->port : dead;
    names.push_back("n" + std::to_string(i));
    doc += "  - {name: " + names.back() + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
  }
  doc += "proxy-groups:\n  - {name: Bulk, type: select, proxies: [";
  for (std::size_t i = 0; i < names.size(); ++i) doc += (i ? ", " : "") + names[i];
  doc += "]}\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n";
  const f::Profile stored = storeProfile("Bulk", doc);
  h.container.notifier(state::currentProfileIdProvider).setState(stored.id);
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true), 40s));
  ASSERT_TRUE(h.pumpUntil([&] { return !app->readGroups().empty(); }, 20s)) << h.logText();

  const auto before = sent("asyncTestDelay");
  const auto sorts = h.container.read(state::sortNumProvider);
  const std::string url = web.Url("ok");
  auto services = proxies::delayTestServicesOf(h.container, *controller, *app);
  std::size_t inFlightPeak = 0;
  auto test = services.testDelay;
  std::size_t inFlight = 0;
  services.testDelay = [&, test](std::string p, std::string u) -> QCoro::Task<krav::Result<f::Delay>> {
    inFlightPeak = std::max(inFlightPeak, ++inFlight);
    auto r = co_await test(std::move(p), std::move(u));
    --inFlight;
    co_return r;
  };
  done(proxies::testProxiesDelay(services, names, url));
  EXPECT_EQ(sent("asyncTestDelay"), before + 250);
  EXPECT_EQ(inFlightPeak, 250u);  // all at once, as the bulk test does
  EXPECT_EQ(h.container.read(state::sortNumProvider), sorts + 1);
  const auto delays = h.container.read(state::delayDataSourceProvider);
  const auto* byName = delays.find(url);
  ASSERT_TRUE(byName);
  int timeouts = 0, answered = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto* v = byName->find(names[i]);
    ASSERT_TRUE(v && *v) << names[i];
    const auto look = proxies::latencyLook(**v);
    if (i % 25 == 0) {
      EXPECT_LT(**v, 0) << names[i];
      EXPECT_EQ(look.text, "Timeout");
      ++timeouts;
    } else {
      EXPECT_GT(**v, 0) << names[i];
      EXPECT_NE(look.text.find("ms"), std::string::npos);
      EXPECT_NE(look.tone, proxies::DelayTone::red) << **v;
      ++answered;
    }
  }
  EXPECT_EQ(timeouts, 10);
  EXPECT_EQ(answered, 240);
}

}  // namespace
}  // namespace tarvix::pages::actions
