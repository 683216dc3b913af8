// The UDP listeners' batched reads and replies: a flow's datagrams reach
// the tunnel in the order they were sent and its replies reach the client
// in the order they were given, for a single datagram, a burst larger than
// a read batch and a datagram too large for a slot among others.
#include "adapter/inbound/access.hpp"
#include "common/tunnel.hpp"
#include "listener/datagram_batch.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tunnel/tunnel.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "transport/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace krav::listener::udp_batch_test {
namespace {

namespace socks5 = transport::socks5;
using testsupport::kWait;

// Keeps the packets the listener hands over, in the order they came; the
// test answers them later from its own task.
class OrderTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    {
      std::lock_guard l(mu_);
      packets_.push_back(std::move(packet));
      metadata_.push_back(std::move(metadata));
    }
    cv_.notify_all();
  }
  ::krav::NatTable& NatTable() override { throw std::logic_error("no NAT table in the test tunnel"); }

  std::vector<UDPPacketPtr> Wait(size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kWait, [&] { return packets_.size() >= n; }))
      throw std::runtime_error("timed out waiting for the tunnel");
    return packets_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return packets_.size();
  }
  Metadata First() {
    std::lock_guard l(mu_);
    return metadata_.at(0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UDPPacketPtr> packets_;
  std::vector<Metadata> metadata_;
};

// A blocking client socket whose reads give up after a while.
struct Client {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Client() {
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { ::close(fd); }
  void SendTo(uint16_t port, std::span<const uint8_t> b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(b.size()));
  }
  // One datagram, empty after the time limit.
  std::vector<uint8_t> Receive() const {
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
};

std::vector<uint8_t> Numbered(uint32_t n, size_t size) {
  std::vector<uint8_t> d(std::max<size_t>(size, 4), uint8_t(n));
  std::memcpy(d.data(), &n, 4);
  return d;
}

uint32_t NumberOf(std::span<const uint8_t> d) {
  uint32_t n = ~0u;
  if (d.size() >= 4) std::memcpy(&n, d.data(), 4);
  return n;
}

// Answers every packet `replies` times, packet after packet, in one task:
// reply j of packet i carries the number i * replies + j.
awaitable<void> AnswerAll(std::vector<UDPPacketPtr> packets, int replies) {
  AddrPtr from = std::make_shared<UdpAddr>(IpAddr::V4(192, 0, 2, 7), 5353);
  uint32_t k = 0;
  for (auto& p : packets) {
    for (int j = 0; j < replies; ++j) {
      auto d = Numbered(k++, 64);
      (void)co_await p->WriteBack(d, from);
    }
  }
}

struct Case {
  const char* name;
  uint32_t datagrams;   // numbered ones the client sends in a row
  bool oversized;       // one larger than a read slot goes first
  int replies;          // per datagram
};

class UdpBatch : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")}); }
  void TearDown() override { adapter::inbound::SetAllowedIPs({}); }
};

uint16_t PortOf(const std::string& hostPort) {
  return static_cast<uint16_t>(std::stoul(hostPort.substr(hostPort.rfind(':') + 1)));
}

// Sends the case's datagrams (behind head), checks the tunnel got them in
// order, answers them and checks the replies (after skipping replyHead
// bytes of each) came in order too. A datagram above slotLimit bytes is
// passed over; one within it comes first.
void RunCase(const Case& c, OrderTunnel& tunnel, uint16_t port, std::span<const uint8_t> head, size_t replyHead,
             size_t slotLimit) {
  constexpr size_t kBig = 20000;
  Client client;
  auto wrap = [&](std::vector<uint8_t> d) {
    d.insert(d.begin(), head.begin(), head.end());
    return d;
  };
  const bool bigComes = c.oversized && kBig + head.size() <= slotLimit;
  if (c.oversized) client.SendTo(port, wrap(Numbered(999999, kBig)));
  for (uint32_t i = 0; i < c.datagrams; ++i) client.SendTo(port, wrap(Numbered(i, 100)));
  const size_t first = bigComes ? 1 : 0;
  auto packets = tunnel.Wait(c.datagrams + first);
  ASSERT_EQ(packets.size(), c.datagrams + first);
  if (bigComes) {
    ASSERT_EQ(packets[0]->Data().size(), kBig);
    packets.erase(packets.begin());
  }
  for (uint32_t i = 0; i < c.datagrams; ++i) {
    ASSERT_EQ(NumberOf(packets[i]->Data()), i) << "datagram " << i;
    ASSERT_EQ(packets[i]->Data().size(), 100u);
  }
  // Answered from a task of the shared pool, off the socket's lane, while
  // the client reads.
  auto answered = testsupport::Start(AnswerAll(packets, c.replies));
  for (uint32_t k = 0; k < c.datagrams * uint32_t(c.replies); ++k) {
    auto got = client.Receive();
    ASSERT_GE(got.size(), replyHead + 4) << "reply " << k;
    ASSERT_EQ(NumberOf(std::span<const uint8_t>(got).subspan(replyHead)), k);
  }
  testsupport::Get(answered);
  for (auto& p : packets) p->Drop();
  EXPECT_EQ(tunnel.Count(), c.datagrams + first);
}

TEST_P(UdpBatch, ForwardKeepsTheOrder) {
  const Case& c = GetParam();
  auto sink = std::make_shared<OrderTunnel>();
  auto forward = tunnel::NewUDP("127.0.0.1:0", "192.0.2.1:53", "", sink, {});
  ASSERT_TRUE(forward.ok()) << forward.error().Message();
  RunCase(c, *sink, PortOf((*forward)->Address()), {}, 0, 16384);
  EXPECT_EQ(sink->First().DstPort, 53);
  EXPECT_FALSE((*forward)->Close());
}

TEST_P(UdpBatch, Socks5KeepsTheOrder) {
  const Case& c = GetParam();
  auto tunnel = std::make_shared<OrderTunnel>();
  auto udp = socks::NewUDP("127.0.0.1:0", tunnel, {adapter::inbound::WithInName("udp-only")});
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  const uint8_t head[] = {0, 0, 0, 1, 192, 0, 2, 1, 0, 53};
  // A reply names where it came from: 192.0.2.7:5353.
  RunCase(c, *tunnel, PortOf((*udp)->Address()), head, 10, 65535);
  EXPECT_EQ(tunnel->First().DstPort, 53);
  EXPECT_FALSE((*udp)->Close());
}

INSTANTIATE_TEST_SUITE_P(Bursts, UdpBatch,
                         ::testing::Values(Case{"one", 1, false, 1}, Case{"burst", 100, false, 3},
                                           Case{"oversizedFirst", 40, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reply header of the SOCKS5 relay names the reply's source.
TEST(UdpBatchReplies, Socks5HeaderNamesTheSource) {
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")});
  auto tunnel = std::make_shared<OrderTunnel>();
  auto udp = socks::NewUDP("127.0.0.1:0", tunnel, {adapter::inbound::WithInName("udp-only")});
  ASSERT_TRUE(udp.ok());
  Client client;
  const uint8_t head[] = {0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'h', 'i', '!', '!'};
  client.SendTo(PortOf((*udp)->Address()), head);
  auto packets = tunnel->Wait(1);
  RunSync(AnswerAll(packets, 1));
  auto got = client.Receive();
  auto decoded = socks5::DecodeUDPPacket(got);
  ASSERT_TRUE(decoded.ok());
  const std::vector<uint8_t> source = {1, 192, 0, 2, 7, 5353 >> 8, 5353 & 0xff};
  EXPECT_EQ(std::vector<uint8_t>(decoded->addr.begin(), decoded->addr.end()), source);
  EXPECT_EQ(NumberOf(decoded->payload), 0u);
  (*udp)->Close();
  adapter::inbound::SetAllowedIPs({});
}

// Replies handed over from several threads at once to one batcher: each
// thread's own replies keep their order, and none is lost below the limit.
TEST(UdpBatchStress, RepliesFromManyThreads) {
  auto sock = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  auto [conn, ex] = net::socket::ServeOnLane(sock);
  auto batcher = std::make_shared<ReplyBatcher>(conn, ex);
  Client client;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&a), &len);
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), ntohs(a.sin_port));
  constexpr uint32_t kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        auto d = Numbered(t << 16 | i, 32);
        while (!batcher->Send({}, d, to)) std::this_thread::yield();
      }
    });
  std::vector<uint32_t> next(kThreads, 0);
  for (uint32_t k = 0; k < kThreads * kEach; ++k) {
    auto got = client.Receive();
    if (got.empty()) break;
    uint32_t n = NumberOf(got);
    if (n >> 16 >= kThreads || (n & 0xffff) != next[n >> 16]) break;
    ++next[n >> 16];
  }
  for (auto& th : threads) th.join();
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << "thread " << t;
  conn->Close();
}

}  // namespace
}  // namespace krav::listener::udp_batch_test
