// The UDP path of the tunnel against a real UDP echo server on 127.0.0.1:
// per-client flows, routing once per flow, replies mapped back, the idle
// end, failed opening and the bounded flow queue.
#include "tunnel/tests/tunnel_testing.hpp"

#include "tunnel/udp.hpp"

#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace krav::tunnel {
namespace {

using namespace testing;

// What came back to one client.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> got;  // payload, source
  std::atomic<int> dropped{0};

  std::optional<std::pair<std::string, std::string>> Wait(std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, limit, [this] { return !got.empty(); })) return std::nullopt;
    auto r = got.front();
    got.pop_front();
    return r;
  }
};

class TestPacket final : public UDPPacket {
 public:
  TestPacket(std::string data, AddrPtr client, std::shared_ptr<Replies> replies)
      : data_(std::move(data)), client_(std::move(client)), replies_(std::move(replies)) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  void Drop() override { replies_->dropped.fetch_add(1); }
  AddrPtr LocalAddr() const override { return client_; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    {
      std::lock_guard l(replies_->mu);
      replies_->got.emplace_back(std::string(b.begin(), b.end()), from ? from->String() : "<nil>");
    }
    replies_->cv.notify_all();
    co_return b.size();
  }

 private:
  std::string data_;
  AddrPtr client_;
  std::shared_ptr<Replies> replies_;
};

Metadata UdpTo(uint16_t port, uint16_t clientPort) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SOCKS5;
  m.SrcIP = IpAddr::V4(127, 0, 0, 1);
  m.SrcPort = clientPort;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

AddrPtr Client(uint16_t port) { return std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port); }

void Send(const std::shared_ptr<Replies>& r, uint16_t clientPort, Metadata m, std::string data) {
  Tunnel()->HandleUDPPacket(std::make_shared<TestPacket>(std::move(data), Client(clientPort), r), std::move(m));
}

// Waits, bounded, until the flow of the client is gone from the NAT table.
bool FlowEnds(uint16_t clientPort) {
  auto key = Client(clientPort)->String();
  for (int i = 0; i < 1000; ++i) {
    if (!tunnelNatTable().Load(key)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TunnelUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTunnel({MakeRule(RuleType::Match, "", "DIRECT")});
    SetUDPFlowTimeout(300ms);
    logs.Clear();
  }
  void TearDown() override {
    SetUDPFlowTimeout(Clock::duration::zero());
    OnSuspend();
  }
  UdpEcho echo;
  LogCapture logs;
};

TEST_F(TunnelUdpTest, FlowRelaysBothWaysRoutesOnceAndEndsWhenIdle) {
  auto r = std::make_shared<Replies>();
  const uint16_t client = 21001;
  for (int i = 0; i < 20; ++i) Send(r, client, UdpTo(echo.port, client), "packet-" + std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    auto got = r->Wait();
    ASSERT_TRUE(got) << "reply " << i;
    EXPECT_EQ(got->first, "packet-" + std::to_string(i));
    EXPECT_EQ(got->second, fmt::format("127.0.0.1:{}", echo.port));
  }
  EXPECT_EQ(logs.Count(fmt::format("[UDP] 127.0.0.1:{} --> 127.0.0.1:{} match Match using DIRECT", client, echo.port),
                       log::LogLevel::INFO),
            1);
  ASSERT_TRUE(FlowEnds(client));
  EXPECT_EQ(r->dropped.load(), 20);  // every packet released after sending

  // The next packet opens a new flow with a new route decision.
  Send(r, client, UdpTo(echo.port, client), "again");
  auto got = r->Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "again");
  EXPECT_EQ(logs.Count("[UDP] 127.0.0.1:21001 -->", log::LogLevel::INFO), 2);
  ASSERT_TRUE(FlowEnds(client));
}

TEST_F(TunnelUdpTest, FailedOpeningDropsQueuedPacketsAndFreesTheKey) {
  auto r = std::make_shared<Replies>();
  const uint16_t client = 21002;
  for (int i = 0; i < 5; ++i) {
    Metadata m = UdpTo(echo.port, client);
    m.SpecialProxy = "nope";
    Send(r, client, m, "x");
  }
  ASSERT_TRUE(FlowEnds(client));
  for (int i = 0; i < 1000 && r->dropped.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r->dropped.load(), 5);
  EXPECT_TRUE(logs.Has("[UDP] Parse metadata failed: proxy nope not found"));
  EXPECT_FALSE(r->Wait(100ms));
}

TEST_F(TunnelUdpTest, PacketsBeyondTheFlowQueueAreDroppedWhileTheFlowOpens) {
  auto table = BuiltIns();
  auto slow = std::make_shared<TestProxy>(adapter::outbound::NewDirect(), "SLOW");
  slow->hold = std::make_shared<BoundedQueue<int>>(1);
  table["SLOW"] = slow;
  UpdateProxies(table, {});
  UpdateRules({MakeRule(RuleType::Match, "", "SLOW")}, {}, {});

  auto r = std::make_shared<Replies>();
  const uint16_t client = 21003;
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) {
    Send(r, client, UdpTo(echo.port, client), "p");
    if (i % 32 == 31) std::this_thread::sleep_for(5ms);  // stay within the worker queue
  }
  // Whatever is not queued for the flow is dropped at once.
  for (int i = 0; i < 1000 && r->dropped.load() < kSent - static_cast<int>(kUDPFlowQueueSize); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(r->dropped.load(), kSent - static_cast<int>(kUDPFlowQueueSize));
  int one = 1;
  slow->hold->TryPush(one);
  int replies = 0;
  while (r->Wait(2000ms)) ++replies;
  EXPECT_LE(replies, static_cast<int>(kUDPFlowQueueSize));
  EXPECT_GT(replies, 0);
  ASSERT_TRUE(FlowEnds(client));
}

// The packets of one inbound flow share one client address object, as a
// packet connection's do: the first finds the flow and the rest follow it
// straight to its queue, in their order. Once that flow ended, the same
// object's next packet opens a new flow with a route decision of its own,
// and another client's object never joins it.
TEST_F(TunnelUdpTest, PacketsOfOneClientObjectFollowTheirFlowUntilItEnds) {
  auto r = std::make_shared<Replies>();
  const uint16_t client = 21004;
  AddrPtr shared = Client(client);
  auto send = [&](AddrPtr from, uint16_t port, std::string text) {
    Tunnel()->HandleUDPPacket(std::make_shared<TestPacket>(std::move(text), std::move(from), r), UdpTo(echo.port, port));
  };
  // Bursts well within the worker queue and the flow's, each answered
  // before the next.
  constexpr int kBursts = 6, kPerBurst = 16;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kPerBurst; ++i) send(shared, client, "p" + std::to_string(b * kPerBurst + i));
    for (int i = 0; i < kPerBurst; ++i) {
      auto got = r->Wait();
      ASSERT_TRUE(got) << "reply " << b * kPerBurst + i;
      EXPECT_EQ(got->first, "p" + std::to_string(b * kPerBurst + i));
    }
  }
  EXPECT_EQ(logs.Count(fmt::format("[UDP] 127.0.0.1:{} -->", client), log::LogLevel::INFO), 1);

  // Another client's own object: a flow of its own.
  auto other = std::make_shared<Replies>();
  Tunnel()->HandleUDPPacket(std::make_shared<TestPacket>("other", Client(21005), other), UdpTo(echo.port, 21005));
  auto got = other->Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "other");
  EXPECT_FALSE(r->Wait(100ms));
  EXPECT_EQ(logs.Count("[UDP] 127.0.0.1:21005 -->", log::LogLevel::INFO), 1);

  ASSERT_TRUE(FlowEnds(client));
  send(shared, client, "again");
  got = r->Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "again");
  EXPECT_EQ(logs.Count(fmt::format("[UDP] 127.0.0.1:{} -->", client), log::LogLevel::INFO), 2);
  ASSERT_TRUE(FlowEnds(client));
  ASSERT_TRUE(FlowEnds(21005));
}

// Datagrams that share one record, as a packet connection's to one
// destination do: relayed as their own would be, one route decision, and
// the record is never changed, also where a datagram's copy is fixed (an
// address literal as the host, a mapped IPv4 address). Nothing keeps the
// record once the flow ended.
TEST_F(TunnelUdpTest, DatagramsSharingOneRecordLeaveItUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Metadata&)> edit;
  };
  const std::vector<Case> cases = {
      {"plain", [](Metadata&) {}},
      {"address literal as host", [](Metadata& m) { m.Host = "127.0.0.1"; m.DstIP = IpAddr(); }},
      {"mapped address", [](Metadata& m) { m.DstIP = *IpAddr::Parse("::ffff:127.0.0.1"); }},
  };
  uint16_t client = 21010;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++client;
    Metadata built = UdpTo(echo.port, client);
    c.edit(built);
    auto record = std::make_shared<const Metadata>(built);
    auto r = std::make_shared<Replies>();
    AddrPtr from = Client(client);
    for (int i = 0; i < 10; ++i)
      Tunnel()->HandleSharedUDPPacket(std::make_shared<TestPacket>("s" + std::to_string(i), from, r), record);
    for (int i = 0; i < 10; ++i) {
      auto got = r->Wait();
      ASSERT_TRUE(got) << "reply " << i;
      EXPECT_EQ(got->first, "s" + std::to_string(i));
      EXPECT_EQ(got->second, fmt::format("127.0.0.1:{}", echo.port));
    }
    EXPECT_EQ(logs.Count(fmt::format("[UDP] 127.0.0.1:{} --> 127.0.0.1:{} match Match using DIRECT", client, echo.port),
                         log::LogLevel::INFO),
              1);
    EXPECT_EQ(record->Host, built.Host);
    EXPECT_EQ(record->DstIP, built.DstIP);
    ASSERT_TRUE(FlowEnds(client));
    EXPECT_TRUE(testsupport::Eventually([&] { return record.use_count() == 1; }));
  }
}

TEST(TunnelUdpSender, MappingsRestoreTheRequestedAddress) {
  auto s = newPacketSender();
  Metadata fake;
  fake.NetWork = NetWork::UDP;
  fake.DstIP = IpAddr::V4(198, 18, 0, 5);
  Metadata real = fake;
  real.DstIP = IpAddr::V4(127, 0, 0, 1);
  s->AddMapping(fake, real);
  Metadata other = real;
  other.DstIP = IpAddr::V4(127, 0, 0, 2);
  s->AddMapping(fake, other);  // the first mapping of a key wins
  EXPECT_EQ(s->RestoreReadFrom(IpAddr::V4(127, 0, 0, 1)), IpAddr::V4(198, 18, 0, 5));
  EXPECT_EQ(s->RestoreReadFrom(IpAddr::V4(127, 0, 0, 2)), IpAddr::V4(198, 18, 0, 5));
  Metadata named;
  named.Host = "a.test";
  Metadata resolved = real;
  resolved.DstIP = IpAddr::V4(127, 0, 0, 3);
  s->AddMapping(named, resolved);  // a name maps back to nothing
  EXPECT_EQ(s->RestoreReadFrom(IpAddr::V4(127, 0, 0, 3)), IpAddr::V4(127, 0, 0, 3));
  EXPECT_EQ(s->RestoreReadFrom(IpAddr::V4(8, 8, 8, 8)), IpAddr::V4(8, 8, 8, 8));
  EXPECT_GE(udpQueueCount(), 4u);
}

TEST(TunnelUdpStress, ManyClientsPingPongThroughTheirOwnFlows) {
  ResetTunnel({MakeRule(RuleType::Match, "", "DIRECT")});
  SetUDPFlowTimeout(300ms);
  UdpEcho echo;
  constexpr int kClients = 24, kRounds = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto r = std::make_shared<Replies>();
      uint16_t port = static_cast<uint16_t>(22000 + c);
      for (int i = 0; i < kRounds; ++i) {
        auto text = fmt::format("{}-{}", c, i);
        Send(r, port, UdpTo(echo.port, port), text);
        auto got = r->Wait();
        if (got && got->first == text) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients * kRounds);
  for (int c = 0; c < kClients; ++c) EXPECT_TRUE(FlowEnds(static_cast<uint16_t>(22000 + c)));
  SetUDPFlowTimeout(Clock::duration::zero());
  OnSuspend();
}

}  // namespace
}  // namespace krav::tunnel
