// The shared bulk delay test against the real core: 250 nodes over three
// microsocks, a SOCKS peer that answers late and a dead port, all asked at
// once, the lists sorted again once; the node list's chips show all three
// tones: green ms for the quick nodes, amber ms for the late ones, red
// Timeout for the dead ones.
#include "actions_testing.hpp"
#include "fixed_socks.hpp"

#include "pages/proxies/delay_tests.hpp"
#include "pages/proxies/group_list.hpp"
#include "state/runtime.hpp"
#include "testing/proxy_peers.hpp"

#include <cmath>
#include <iostream>
#include <map>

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
  // Held long enough that half of it (what the chip shows) is amber, well
  // short of red and of the test's time limit.
  constexpr auto kLate = 800ms;
  testing::FixedSocks late(web.Port(), kLate);
  const std::uint16_t dead = ts::FreeLoopbackPort();  // nothing listens there
  auto isDead = [](std::size_t i) { return i % 25 == 0; };  // 10
  auto isLate = [](std::size_t i) { return i % 25 == 12; };  // 10
  std::string doc = "proxies:\n";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 250; ++i) {
    const auto port = isDead(i) ? dead : isLate(i) ? late.port() : socks[i % 3]->port;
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
  EXPECT_EQ(late.asked().size(), 10u);
  std::map<proxies::DelayTone, int> tones;
  std::int64_t slowestQuick = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto* v = byName->find(names[i]);
    ASSERT_TRUE(v && *v) << names[i];
    const auto look = proxies::latencyLook(**v);
    const auto badge = proxies::delayBadgeLook(**v);  // the card's
    ++tones[look.tone];
    if (isDead(i)) {
      EXPECT_LT(**v, 0) << names[i];
      EXPECT_EQ(look.text, "Timeout");
      EXPECT_EQ(look.tone, proxies::DelayTone::red);
      EXPECT_EQ(badge.text, "Timeout");
      continue;
    }
    EXPECT_EQ(look.text, std::to_string(std::lround(double(**v) / 2.0)) + "ms") << names[i];
    EXPECT_EQ(badge.text, std::to_string(**v) + " ms") << names[i];
    if (isLate(i)) {
      EXPECT_GE(**v, kLate.count()) << names[i];
      EXPECT_EQ(look.tone, proxies::DelayTone::amber) << names[i] << " " << **v;
      EXPECT_EQ(badge.colour, "#C57F0A") << names[i];
    } else {
      EXPECT_GT(**v, 0) << names[i];
      slowestQuick = std::max(slowestQuick, **v);
    }
  }
  // A busy machine may slow a quick node, never to a late one's delay.
  EXPECT_LT(slowestQuick, kLate.count());
  EXPECT_GT(tones[proxies::DelayTone::green], 0);
  EXPECT_GE(tones[proxies::DelayTone::amber], 10);
  EXPECT_EQ(tones[proxies::DelayTone::red], 10);
  std::cout << "chips: " << tones[proxies::DelayTone::green] << " green, " << tones[proxies::DelayTone::amber]
            << " amber, " << tones[proxies::DelayTone::red] << " red; slowest quick node " << slowestQuick << " ms\n";
}

}  // namespace
}  // namespace tarvix::pages::actions
