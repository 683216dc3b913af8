// The listeners on the connection lanes: one socket per lane on one port,
// connections served on every lane while others are cut from other threads
// and the configuration is applied again and again.
#include "adapter/inbound/access.hpp"
#include "adapter/inbound/listen.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/lanes.hpp"
#include "listener/mixed/mixed.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/raw_http.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace krav::listener {
namespace {

uint16_t PortOf(const std::string& hostPort) {
  return static_cast<uint16_t>(std::stoul(hostPort.substr(hostPort.rfind(':') + 1)));
}

void ApplyDirect(TunnelMode mode) {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(mode);
}

// A lane listener holds its port like any other: a second one on it fails,
// and it gives one part per lane.
TEST(LaneListener, OnePartPerLaneAndItsPortHeld) {
  auto l = adapter::inbound::ListenLanes(Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->LaneListeners().size(), runtime::LaneCount());
  const std::string address = (*l)->Addr()->String();
  for (bool lanes : {true, false}) {
    auto again = lanes ? adapter::inbound::ListenLanes(Context::Background(), "tcp", address)
                       : adapter::inbound::ListenContext(Context::Background(), "tcp", address);
    ASSERT_FALSE(again.ok()) << lanes;
    EXPECT_NE(again.error().Message().find("Address already in use"), std::string::npos) << again.error().Message();
  }
  (void)(*l)->Close();
}

// Many clients through the mixed port at once, on every lane; other threads
// cut live connections through the connection list and apply the
// configuration again and again. Connections that were established before
// keep working through it all; every client ends (served or cut).
TEST(LanesStress, ClientsOnEveryLaneWhileCutAndReloaded) {
  ApplyDirect(TunnelMode::Direct);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")});
  testsupport::TcpEcho echo;
  auto mixed = mixed::New("127.0.0.1:0", tunnel::Tunnel(), {});
  ASSERT_TRUE(mixed.ok()) << mixed.error().Message();
  const uint16_t port = PortOf((*mixed)->Address());
  auto manager = tunnel::statistic::DefaultManager();

  // Established before the storm: they must come through it.
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    int fd = testsupport::Socks5ConnectFd(port, echo.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::EchoLineFd(fd, "held " + std::to_string(i)));
    held.push_back(fd);
  }
  std::set<std::string> keep;
  manager->Range([&keep](const tunnel::statistic::TrackerPtr& t) {
    keep.insert(t->ID());
    return true;
  });

  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0}, reloads{0};
  std::thread cutter([&] {
    while (!stop.load()) {
      std::vector<tunnel::statistic::TrackerPtr> live;
      manager->Range([&](const tunnel::statistic::TrackerPtr& t) {
        if (!keep.count(t->ID())) live.push_back(t);
        return true;
      });
      // A third of the connections, the same ones each pass: the others
      // are served to the end.
      for (const auto& t : live) {
        if (std::hash<std::string>{}(t->ID()) % 3 != 0) continue;
        (void)t->Cut();
        ++cuts;
      }
      std::this_thread::yield();
    }
  });
  std::thread reloader([&] {
    for (int i = 0; !stop.load(); ++i) {
      ApplyDirect(i % 2 ? TunnelMode::Rule : TunnelMode::Direct);
      ++reloads;
    }
  });

  constexpr int kClients = 8, kEach = 40;
  std::atomic<int> served{0}, ended{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        int fd = testsupport::Socks5ConnectFd(port, echo.port);
        if (fd >= 0) {
          bool ok = true;
          for (int round = 0; ok && round < 3; ++round)
            ok = testsupport::EchoLineFd(fd, "client " + std::to_string(c) + " " + std::to_string(i) + " " + std::to_string(round));
          if (ok) ++served;
          ::close(fd);
        }
        ++ended;
      }
    });
  for (auto& t : clients) t.join();
  stop = true;
  cutter.join();
  reloader.join();

  EXPECT_EQ(ended.load(), kClients * kEach);
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(reloads.load(), 0);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(testsupport::EchoLineFd(held[i], "after " + std::to_string(i))) << i;
    ::close(held[i]);
  }
  (void)(*mixed)->Close();
  // Every connection's task has ended before the next test (or the
  // process's exit) runs.
  EXPECT_TRUE(testsupport::Eventually([&manager] {
    bool none = true;
    manager->Range([&none](const tunnel::statistic::TrackerPtr&) { return none = false; });
    return none;
  }));
  ApplyDirect(TunnelMode::Rule);
  adapter::inbound::SetAllowedIPs({});
}

}  // namespace
}  // namespace krav::listener
