// Real links in a namespace of the test's own: rtnetlink events reach the
// watcher, the local IP follows after the settling time (on the manual
// clock), and a VPN link coming up asks no check while the next event does.
#include "shell/network_watch.hpp"
#include "shell/tests/shell_testing.hpp"
#include "state/runtime.hpp"
#include "testing/netns.hpp"

namespace tarvix::shell {
namespace {

using namespace testing;
namespace ts = krav::testsupport;

TEST(LocalIpNetns, LinksMoveTheLocalIp) {
  KRAV_SKIP_WITHOUT_NETNS();
  ensureApplication();
  std::string why = ts::RunInNewNetns([] {
    QEventLoop loop;  // gives this thread its event dispatcher
    auto manual = std::make_shared<state::ManualScheduler>();
    state::Container container({}, manual);
    ConnectivityHandler handler(container, *manual);
    handler.setStartupComplete();
    ConnectivityListener listener(handler);
    ASSERT_TRUE(listener.watcher().listening()) << listener.watcher().error();
    int events = 0;
    auto lastEvent = std::chrono::steady_clock::now();
    QObject::connect(&listener.watcher(), &NetlinkWatcher::changed, [&] {
      ++events;
      lastEvent = std::chrono::steady_clock::now();
    });
    auto localIp = [&] { return container.read(state::localIpProvider); };
    auto checks = [&] { return container.read(state::checkIpNumProvider); };
    // Waits for the watcher's next event batch and for the kernel's late
    // events of the change (a link's operational state comes a moment
    // after it is up): the watcher quiet for 300 ms.
    auto nextEvent = [&](const std::string& cmd) {
      int before = events;
      ASSERT_TRUE(ts::Sh(cmd)) << cmd;
      ASSERT_TRUE(pumpUntil([&] { return events > before; }, 10s)) << cmd;
      ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() - lastEvent > 300ms; }, 10s)) << cmd;
    };

    // No IPv6: a link-local address would come a second or more after the
    // link, in a batch of its own.
    ASSERT_TRUE(ts::Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    ASSERT_TRUE(ts::AddLink("dum0"));
    ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() - lastEvent > 300ms; }, 10s));
    nextEvent("ip addr add 10.71.0.1/24 dev dum0 && ip link set dum0 up");
    EXPECT_EQ(localIp(), std::nullopt);  // being determined
    manual->advance(299ms);
    EXPECT_EQ(localIp(), std::nullopt);
    manual->advance(1ms);
    EXPECT_EQ(localIp(), std::optional<std::string>("10.71.0.1"));
    const auto checksAfterDummy = checks();
    EXPECT_GE(checksAfterDummy, 1);

    // The VPN comes up: local IP refreshed, no check from here.
    nextEvent("ip tuntap add tun7 mode tun && ip addr add 10.72.0.1/24 dev tun7 && ip link set tun7 up");
    EXPECT_EQ(checks(), checksAfterDummy);
    // The dummy goes: the tun's address is the local IP; the VPN is still
    // there, so this event asks for a check.
    nextEvent("ip link del dum0");
    manual->advance(300ms);
    EXPECT_EQ(localIp(), std::optional<std::string>("10.72.0.1"));
    EXPECT_GT(checks(), checksAfterDummy);

    nextEvent("ip link del tun7");
    manual->advance(300ms);
    EXPECT_EQ(localIp(), std::optional<std::string>(""));
  });
  ASSERT_TRUE(why.empty()) << why;
}

}  // namespace
}  // namespace tarvix::shell
