// Configuration reloads during traffic, through the two paths that put a
// whole configuration in force: the app's setupConfig and the controller's
// PUT /configs. Clients come and go through the mixed port on every lane,
// another thread cuts some of them, and connections established before the
// storm carry traffic all through it: a reload must never drop them.
#include "bridge/config_actions.hpp"
#include "bridge/state.hpp"
#include "common/lanes.hpp"
#include "hub/route.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"
#include "tunnel/statistic/statistic.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::bridge {
namespace {

using testsupport::TempDir;

constexpr std::string_view kReloadSecret = "reload-stress";

// The two configurations the reloads alternate between: the same ports,
// different proxy tables and groups. The echo port goes through the select
// group, whose first member is DIRECT in both.
std::string ReloadConfig(uint16_t mixed, uint16_t controller, uint16_t echo, int variant) {
  std::string doc = "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                    std::to_string(controller) + "\nsecret: " + std::string(kReloadSecret) +
                    "\nmode: rule\nlog-level: warning\ndns:\n  enable: false\nproxies:\n";
  const int count = variant == 0 ? 3 : 7;
  std::string members = "DIRECT";
  for (int i = 0; i < count; ++i) {
    doc += "  - {name: far-" + std::to_string(variant) + "-" + std::to_string(i) +
           ", type: socks5, server: 127.0.0.1, port: 1}\n";
    members += ", far-" + std::to_string(variant) + "-" + std::to_string(i);
  }
  doc += "proxy-groups:\n  - {name: Out, type: select, proxies: [" + members + "]}\n";
  doc += "rules:\n  - DST-PORT," + std::to_string(echo) + ",Out\n  - MATCH,DIRECT\n";
  return doc;
}

// PUT /configs with the document as its payload; whether the controller
// answered 204. The controller is re-created by every setupConfig, so a
// refused connection is tried again.
bool ReloadPutConfigs(uint16_t controller, const std::string& yaml) {
  std::string body = boost::json::serialize(boost::json::object{{"payload", yaml}});
  std::string request = "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        std::string(kReloadSecret) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string answer;
  bool answered = testsupport::Eventually([&] {
    try {
      answer = testsupport::ExchangeFd(controller, request, std::chrono::seconds(20),
                                       [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    } catch (const std::exception&) {
      return false;
    }
    return !answer.empty();
  });
  return answered && answer.rfind("HTTP/1.1 204", 0) == 0;
}

std::string ReloadSetupNow() { return testsupport::Await(handleSetupConfig("{}")); }

// Clients on every lane while a third of the new connections are cut from
// another thread and the configuration is put in force again and again,
// by setupConfig and by PUT /configs in turn. The connections established
// before carry an echo after every reload and at the end; every client
// ends, served or cut.
TEST(ConfigReloadStress, EstablishedConnectionsOutliveSetupAndPutDuringTraffic) {
  ASSERT_GE(runtime::LaneCount(), 2u);
  TempDir home{"krav-reload-home"};
  boost::json::object init{{"home-dir", home.path().string()}, {"version", 1}, {"key", ""}};
  ASSERT_TRUE(testsupport::Await(handleInitVorta(boost::json::serialize(init))));
  testsupport::TcpEcho echo;
  const uint16_t mixed = testsupport::FreeLoopbackPort();
  const uint16_t controller = testsupport::FreeLoopbackPort();
  const std::string configs[2] = {ReloadConfig(mixed, controller, echo.port, 0),
                                  ReloadConfig(mixed, controller, echo.port, 1)};
  // config.yaml replaced whole, never seen half written.
  auto writeConfig = [&](int variant) {
    testsupport::WriteFile(home.path() / "config.next", configs[variant]);
    std::filesystem::rename(home.path() / "config.next", home.path() / "config.yaml");
  };
  writeConfig(0);
  ASSERT_EQ(ReloadSetupNow(), "");
  ASSERT_TRUE(testsupport::Await(handleStartListener()));
  auto manager = tunnel::statistic::DefaultManager();

  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = -1;
    ASSERT_TRUE(testsupport::Eventually([&] { return (fd = testsupport::Socks5ConnectFd(mixed, echo.port)) >= 0; }));
    ASSERT_TRUE(testsupport::EchoLineFd(fd, "held " + std::to_string(i)));
    held.push_back(fd);
  }
  std::set<std::string> keep;
  manager->Range([&keep](const tunnel::statistic::TrackerPtr& t) {
    keep.insert(t->ID());
    return true;
  });
  ASSERT_EQ(keep.size(), held.size());

  std::atomic<bool> stop{false}, reloading{true};
  std::atomic<int> cuts{0}, heldFailures{0}, heldEchoes{0};
  std::thread cutter([&] {
    while (!stop.load()) {
      std::vector<tunnel::statistic::TrackerPtr> live;
      manager->Range([&](const tunnel::statistic::TrackerPtr& t) {
        if (!keep.count(t->ID())) live.push_back(t);
        return true;
      });
      // A third of the new connections, the same ones each pass.
      for (const auto& t : live) {
        if (std::hash<std::string>{}(t->ID()) % 3 != 0) continue;
        (void)t->Cut();
        ++cuts;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The reloads, one path after the other; after each, every held
  // connection carries a line there and back.
  constexpr int kRounds = 2;
  int setups = 0, puts = 0;
  std::thread reloader([&] {
    for (int round = 0; round < kRounds; ++round) {
      writeConfig((round + 1) % 2);
      if (ReloadSetupNow() == "") ++setups;
      if (ReloadPutConfigs(controller, configs[round % 2])) ++puts;
      for (size_t i = 0; i < held.size(); ++i) {
        if (testsupport::EchoLineFd(held[i], "round " + std::to_string(round) + " held " + std::to_string(i)))
          ++heldEchoes;
        else
          ++heldFailures;
      }
    }
    reloading = false;
  });

  // Each client opens at least kEach connections and goes on while the
  // reloads last.
  constexpr int kClients = 4, kEach = 8;
  std::atomic<int> served{0}, ended{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach || reloading.load(); ++i) {
        int fd = testsupport::Socks5ConnectFd(mixed, echo.port);
        if (fd >= 0) {
          bool ok = true;
          for (int round = 0; ok && round < 3; ++round)
            ok = testsupport::EchoLineFd(fd, "client " + std::to_string(c) + " " + std::to_string(i) + " " + std::to_string(round));
          if (ok) ++served;
          ::close(fd);
        } else {
          // Refused while a reload holds new connections back: paced, so
          // the clients do not spin against it.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ++ended;
      }
    });
  reloader.join();
  for (auto& t : clients) t.join();
  stop = true;
  cutter.join();

  EXPECT_EQ(setups, kRounds);
  EXPECT_EQ(puts, kRounds);
  EXPECT_EQ(heldFailures.load(), 0);
  EXPECT_EQ(heldEchoes.load(), kRounds * static_cast<int>(held.size()));
  EXPECT_GE(ended.load(), kClients * kEach);
  EXPECT_GT(served.load(), 0);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(testsupport::EchoLineFd(held[i], "after " + std::to_string(i))) << i;
    ::close(held[i]);
  }

  EXPECT_TRUE(testsupport::Await(handleShutdown()));
  hub::route::ReCreateServer({});
  // Every connection's task has ended before the next test runs.
  EXPECT_TRUE(testsupport::Eventually([&manager] {
    bool none = true;
    manager->Range([&none](const tunnel::statistic::TrackerPtr&) { return none = false; });
    return none;
  }));
}

}  // namespace
}  // namespace krav::bridge
