// The exit-country queue against the real core: the core asks the
// geolocation service through the named node; here a SOCKS peer sends
// whatever the node names to a loopback nginx that plays the service.
#include "actions_testing.hpp"
#include "fixed_socks.hpp"

#include "pages/proxies/delay_tests.hpp"

#include <map>

namespace tarvix::pages::actions {
namespace {

namespace f = foundation;
namespace ts = krav::testsupport;

using namespace std::chrono_literals;

class ExitCountry : public testing::ActionsWorld {};

TEST_F(ExitCountry, LookupThroughTheNodeCachesOnlyACountry) {
  ts::Nginx web;
  ASSERT_TRUE(web.Start(h.dir / "nginx"));
  testing::FixedSocks geo(web.Port());
  const std::uint16_t dead = ts::FreeLoopbackPort();  // nothing listens there
  const f::Profile stored = storeProfile(
      "Exit", "proxies:\n"
              "  - {name: geo, type: socks5, server: 127.0.0.1, port: " + std::to_string(geo.port()) + "}\n"
              "  - {name: gone, type: socks5, server: 127.0.0.1, port: " + std::to_string(dead) + "}\n"
              "proxy-groups:\n  - {name: Exit, type: select, proxies: [geo, gone]}\n"
              "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n");
  h.container.notifier(state::currentProfileIdProvider).setState(stored.id);
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true), 40s));
  ASSERT_TRUE(h.pumpUntil([&] { return !app->readGroups().empty(); }, 20s)) << h.logText();

  std::map<std::string, int> lookups;
  proxies::ExitCountryLoader loader([&](std::string name) {
    ++lookups[name];
    return controller->getProxyExitCountry(std::move(name));
  });
  // One request's answer, once it came.
  auto ask = [&](const std::string& name) -> std::optional<std::string> {
    auto answer = std::make_shared<std::optional<std::string>>();
    loader.request(name, [answer](const std::string& country) { *answer = country; });
    h.pumpUntil([&] { return answer->has_value(); }, 15s);
    return *answer;
  };

  // No service page yet: nginx answers 404 HTML, which carries no country.
  EXPECT_EQ(ask("geo"), "");
  EXPECT_EQ(lookups["geo"], 1);
  EXPECT_TRUE(loader.cache().empty());
  ASSERT_FALSE(geo.asked().empty());
  EXPECT_EQ(geo.asked().front(), "ip-api.com:80");  // the service's host, port 80

  // The empty answer was not kept: asking again goes to the core.
  ts::WriteFile(web.Www() / "json", R"({"status":"success","countryCode":"DE","query":"127.0.0.1"})");
  EXPECT_EQ(ask("geo"), "DE");
  EXPECT_EQ(lookups["geo"], 2);
  EXPECT_EQ(loader.cache(), (std::map<std::string, std::string>{{"geo", "DE"}}));

  // A known country comes from the cache.
  EXPECT_EQ(ask("geo"), "DE");
  EXPECT_EQ(lookups["geo"], 2);

  // A node that cannot connect answers empty, frees its slot and is not kept.
  EXPECT_EQ(ask("gone"), "");
  EXPECT_EQ(ask("gone"), "");
  EXPECT_EQ(lookups["gone"], 2);
  EXPECT_EQ(loader.cache().count("gone"), 0u);
  EXPECT_TRUE(h.pumpUntil([&] { return loader.running() == 0; }, 5s));
  EXPECT_EQ(sent("getProxyExitCountry"), 4u);
}

}  // namespace
}  // namespace tarvix::pages::actions
