// The local server on the lanes: what the service holds is answered by the
// serving loop itself; many clients are served on every lane while the
// service and the admitter change.
#include "adapter/inbound/listen.hpp"
#include "common/lanes.hpp"
#include "dns/server.hpp"
#include "dns/tests/dns_testing.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace krav::dns {
namespace {

using testing::Query;
using testing::Reply;

// Answers "now" from ServeNow for names under now.example, and from the
// awaited chain otherwise, each with its own address.
struct TwoWayService final : Service {
  std::atomic<int> awaited{0};
  NowAnswer ServeNow(const Msg& q) override {
    const std::string name = q.FirstQuestion().Name;
    if (name.find("now.example.") == std::string::npos) return {};
    return {Result<Msg>(Reply(q, {name + " 60 IN A 192.0.2.1"}))};
  }
  awaitable<Result<Msg>> ServeMsg(ContextPtr, const Msg& q) override {
    awaited.fetch_add(1);
    co_return Reply(q, {q.FirstQuestion().Name + " 60 IN A 192.0.2.2"});
  }
};

void InstallSockets() {
  SetServerSockets({[](const std::string& addr) { return adapter::inbound::ListenPacket("udp", addr); },
                    [](const std::string& addr) { return adapter::inbound::Listen("tcp", addr); }});
}

// A UDP client on loopback that asks and waits for the answer to its query
// (a reply to another id is skipped; none within 20 s is a failure).
struct Asker {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  explicit Asker(uint16_t port) {
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Asker() { ::close(fd); }
  std::optional<Msg> Ask(const Msg& q) {
    auto w = *q.Pack();
    if (::sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return std::nullopt;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      auto m = Msg::Unpack(std::span<const uint8_t>(buf, size_t(n)));
      if (m && m->Id() == q.Id()) return *m;
    }
  }
};

std::string FirstAddress(const Msg& m) {
  if (m.Count(Section::Answer) == 0) return "";
  auto data = m.RecordData(Section::Answer, 0);
  return IpAddr::FromBytes(data.data(), data.size()).String();
}

TEST(LocalServerLanes, AnswersNowWhatTheServiceHoldsAndAwaitsTheRest) {
  InstallSockets();
  auto service = std::make_shared<TwoWayService>();
  const auto port = testsupport::FreeLoopbackPort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), service);
  ASSERT_TRUE(ServerListenAddrs().udp);
  Asker asker(port);
  struct Case {
    std::string name;
    std::string address;
  };
  for (const Case& c : {Case{"a.now.example.", "192.0.2.1"}, Case{"a.later.example.", "192.0.2.2"}}) {
    auto r = asker.Ask(Query(c.name, TypeA));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(FirstAddress(*r), c.address) << c.name;
  }
  EXPECT_EQ(service->awaited.load(), 1);
  ReCreateServer("", nullptr);
}

// Answers every query at once, noting the thread that served it.
struct ThreadNotingService final : Service {
  std::mutex mu;
  std::set<std::thread::id> threads;
  NowAnswer ServeNow(const Msg& q) override {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return {Result<Msg>(Reply(q, {q.FirstQuestion().Name + " 60 IN A 192.0.2.1"}))};
  }
  awaitable<Result<Msg>> ServeMsg(ContextPtr, const Msg& q) override { co_return Reply(q, {}); }
};

// One client's queries, all from one port, are served on more than one
// lane: a few busy clients load every lane.
TEST(LocalServerLanes, OneClientsQueriesReachSeveralLanes) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "one lane";
  InstallSockets();
  auto service = std::make_shared<ThreadNotingService>();
  const auto port = testsupport::FreeLoopbackPort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), service);
  ASSERT_TRUE(ServerListenAddrs().udp);
  Asker asker(port);
  // Each lane is picked with odds 1/lanes: 200 queries all on one lane
  // would take odds below 2^-200.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(asker.Ask(Query("q" + std::to_string(i) + ".example.", TypeA))) << i;
  {
    std::lock_guard lock(service->mu);
    EXPECT_GT(service->threads.size(), 1u);
  }
  ReCreateServer("", nullptr);
}

// A UDP port someone holds is not shared: the server does not listen on it.
TEST(LocalServerLanes, AHeldUdpPortIsNotShared) {
  InstallSockets();
  int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ReCreateServer("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::make_shared<TwoWayService>());
  EXPECT_FALSE(ServerListenAddrs().udp);
  ReCreateServer("", nullptr);
  ::close(held);
}

// Clients from many source ports (spread over the lanes' sockets) ask one
// query at a time, held and awaited names mixed, while another thread
// swaps the service and the admitter: every query is answered.
TEST(DnsServerStress, ClientsOnEveryLaneWhileTheServiceChanges) {
  InstallSockets();
  const auto port = testsupport::FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(addr, std::make_shared<TwoWayService>());
  ASSERT_TRUE(ServerListenAddrs().udp);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      ReCreateServer(addr, std::make_shared<TwoWayService>());
      SetServerAdmitter(nullptr);
      ++swaps;
      std::this_thread::yield();
    }
  });
  constexpr int kClients = 8, kEach = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      Asker asker(port);
      for (int i = 0; i < kEach; ++i) {
        const bool now = i % 2 == 0;
        const std::string name =
            "q" + std::to_string(c) + "-" + std::to_string(i) + (now ? ".now.example." : ".later.example.");
        auto r = asker.Ask(Query(name, TypeA));
        if (r && FirstAddress(*r) == (now ? "192.0.2.1" : "192.0.2.2")) ++answered;
      }
    });
  for (auto& t : clients) t.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_GT(swaps.load(), 0);
  ReCreateServer("", nullptr);
}

}  // namespace
}  // namespace krav::dns
