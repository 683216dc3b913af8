/*
 * Checks how a local address and the connection kinds are picked from a list of interfaces, and
 * how connectivity events act on the app's state. The choices are tested as plain functions over
 * made-up lists. The handler gets its interfaces from a lambda and its time from a
 * ManualScheduler, so neither the machine's network nor the clock matters. Events are passed to
 * the handler directly or through a ConnectivityListener; until setStartupComplete is called they
 * are logged and change nothing.
 */
#include "shell/network_watch.hpp"
#include "shell/tests/shell_testing.hpp"
#include "state/runtime.hpp"

namespace tarvix::shell {
namespace {

using namespace testing;

// An interface is written as name, IPv4 addresses, IPv6 addresses. Preferred names win over
// listing order, and any IPv4 address wins over an interface with IPv6 alone. The name eth0 must
// match exactly: with dum0 and eth01 neither is preferred, so the first listed gives 10.9.0.1. An
// interface without addresses is passed over even if its name is preferred, and an empty string
// means no address was found.
TEST(LocalIp, InterfaceOrder) {
  struct Case {
    const char* name;
    std::vector<NetInterface> list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Wi-Fi preferred though listed later",
       {{"Ethernet 2", {"192.168.1.2"}, {}}, {"Wi-Fi", {"10.0.0.5"}, {}}},
       "10.0.0.5"},
      {"wlan0 before enp3s0", {{"enp3s0", {"192.168.1.2"}, {}}, {"wlan0", {"10.0.0.6"}, {}}}, "10.0.0.6"},
      {"eth0 exactly", {{"dum0", {"10.9.0.1"}, {}}, {"eth0", {"10.0.0.7"}, {}}}, "10.0.0.7"},
      {"eth01 is not eth0", {{"dum0", {"10.9.0.1"}, {}}, {"eth01", {"10.0.0.8"}, {}}}, "10.9.0.1"},
      {"IPv4 before IPv6-only", {{"a", {}, {"fd00::1"}}, {"b", {"10.0.0.9"}, {}}}, "10.0.0.9"},
      {"IPv4 of the interface first", {{"a", {"10.0.0.10"}, {"fd00::2"}}}, "10.0.0.10"},
      {"only IPv6", {{"a", {}, {"fd00::3"}}}, "fd00::3"},
      {"listing order stands", {{"x", {"10.0.0.11"}, {}}, {"y", {"10.0.0.12"}, {}}}, "10.0.0.11"},
      {"empty interfaces skipped", {{"wlan0", {}, {}}, {"y", {"10.0.0.13"}, {}}}, "10.0.0.13"},
      {"no address", {{"wlan0", {}, {}}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLocalIp(c.list), c.want) << c.name;
}

TEST(LocalIp, Kinds) {
  // Four tunnel interfaces give one entry: a kind is reported once, however many interfaces have
  // it.
  EXPECT_EQ(connectivityText(connectivityOf({{"tun0"}, {"wg1"}, {"tap2"}, {"ppp0"}})), "[vpn]");
  EXPECT_EQ(connectivityText(connectivityOf({{"wlp2s0"}, {"enp3s0"}, {"wwan0"}, {"docker0"}})),
            "[wifi, ethernet, mobile, other]");
  // An interface that is down does not count, and with none left the result is the explicit kind
  // none, not an empty list.
  NetInterface down{"eth0"};
  down.up = false;
  EXPECT_EQ(connectivityText(connectivityOf({down})), "[none]");
}

TEST(LocalIp, EventsDuringStartupOnlyLogged) {
  ensureApplication();
  auto manual = std::make_shared<state::ManualScheduler>();
  state::Container container({}, manual);
  std::vector<std::string> logged;
  foundation::attachAppLog([&](const foundation::Log& l) { logged.push_back(l.payload); });
  std::vector<NetInterface> now = {{"eth0", {"10.0.0.1"}, {}}};
  ConnectivityHandler handler(container, *manual, [&] { return now; });
  container.notifier(state::localIpProvider).setState(std::string("keep"));
  handler.onConnectivityChanged({Connectivity::ethernet});
  // Well past the 300 ms after which a lookup falls due once start-up is complete, as the next
  // test shows.
  manual->advance(1s);
  EXPECT_EQ(container.read(state::localIpProvider), std::optional<std::string>("keep"));
  EXPECT_EQ(container.read(state::checkIpNumProvider), 0);
  // The sink writes into a local vector, so it is detached before the ASSERT below, which may
  // leave the test early.
  foundation::detachAppLog();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "[APP] connectivityChanged [ethernet]");
}

// No change event need come after start-up: its end looks the address up
// once, and asks no public-IP check of its own (the start-up has its own).
TEST(LocalIp, StartupCompleteLooksTheAddressUp) {
  ensureApplication();
  auto manual = std::make_shared<state::ManualScheduler>();
  state::Container container({}, manual);
  std::vector<NetInterface> now = {{"eth0", {"10.0.0.1"}, {}}};
  ConnectivityHandler handler(container, *manual, [&] { return now; });
  EXPECT_EQ(container.read(state::localIpProvider), std::nullopt);
  handler.setStartupComplete();
  // The two steps pin the delay at exactly 300 ms: nothing at 299, the address at 300.
  manual->advance(299ms);
  EXPECT_EQ(container.read(state::localIpProvider), std::nullopt);
  manual->advance(1ms);
  EXPECT_EQ(container.read(state::localIpProvider), std::optional<std::string>("10.0.0.1"));
  EXPECT_EQ(container.read(state::checkIpNumProvider), 0);
}

// Each kernel event reaches the handler until the listener goes; its
// release cancels that subscription.
TEST(ConnectivityListener, ForwardsUntilReleased) {
  ensureApplication();
  auto manual = std::make_shared<state::ManualScheduler>();
  state::Container container({}, manual);
  std::vector<std::string> logged;
  foundation::attachAppLog([&](const foundation::Log& l) { logged.push_back(l.payload); });
  ConnectivityHandler handler(container, *manual, [] { return std::vector<NetInterface>{}; });
  // Made outside the inner scope, so the recorded steps can still be read after the listener has
  // gone.
  ReleaseSteps steps("ConnectivityListener");
  {
    ConnectivityListener listener(handler, [] { return std::vector<NetInterface>{}; });
    // Emitted by hand in place of a kernel event. The listener's own source lists no interfaces,
    // so the logged kind is none.
    emit listener.watcher().changed();
  }
  foundation::detachAppLog();
  // The order matters: the subscription goes first, so no event can arrive while the base is being
  // released.
  EXPECT_EQ(steps.parts, (std::vector<std::string>{"connectivity", "base"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged.back(), "[APP] connectivityChanged [none]");
}

}  // namespace
}  // namespace tarvix::shell
