/*
 * Runs the UDP relay over real loopback sockets. A `Client` sends to the relay, which passes the
 * datagram on to `PlainEcho`, and the echo returns the same way, so a datagram that survives
 * crosses the up link and then the down link. The echo server must exist before the relay, which
 * is given its port. Tests of loss and rate wait until the relay's counters account for every
 * datagram sent, and only then read that many replies.
 */
#include "testing/udp_relay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace krav::testsupport {
namespace {

using namespace std::chrono_literals;

// A blocking UDP echo server on 127.0.0.1 that records the source ports it saw.
class PlainEcho {
 public:
  PlainEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // The bind asked for port 0, so the port the system chose has to be read back.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    // Started last, when the socket is bound and `port` is set.
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // An empty datagram ends the loop as an error does, so tests must send at least one byte.
        if (n <= 0 || stop_) return;
        {
          std::lock_guard l(mu_);
          sources_.insert(ntohs(from.sin_port));
        }
        ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~PlainEcho() {
    // Set before the shutdown that wakes the blocked `recvfrom`, so the loop sees it and returns.
    // The socket is closed after the join, when the thread no longer uses it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  size_t Sources() {
    std::lock_guard l(mu_);
    return sources_.size();
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<uint16_t> sources_;
  std::thread thread_;
};

// A client socket connected to the relay.
struct Client {
  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Connecting a UDP socket fixes its peer: `send` needs no address, and only datagrams from the
    // relay are received.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Asks for 4 MiB, since a burst's echoes pile up here before the test reads them.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Client() { ::close(fd); }
  void Send(const std::string& s) const { EXPECT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }
  // The next datagram, waiting at most 10 s ("" on timeout).
  std::string Recv(int timeoutMs = 10000) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  int fd = -1;
};

// Looks every 10 ms for about 10 s, then once more.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(UdpRelay, RelaysBothWaysWithASocketPerClient) {
  PlainEcho echo;
  UdpRelay relay(echo.port);
  Client a(relay.Port()), b(relay.Port());
  for (int i = 0; i < 20; ++i) {
    a.Send("a" + std::to_string(i));
    EXPECT_EQ(a.Recv(), "a" + std::to_string(i));
    b.Send("b" + std::to_string(i));
    EXPECT_EQ(b.Recv(), "b" + std::to_string(i));
  }
  EXPECT_EQ(relay.Clients(), 2);
  EXPECT_EQ(echo.Sources(), 2u);
  // The relay counts a datagram just after sending it on.
  EXPECT_TRUE(Eventually([&] { return relay.Down().forwarded == 40; }));
  EXPECT_EQ(relay.Up().forwarded, 40u);
  EXPECT_EQ(relay.Down().bytes, relay.Up().bytes);
}

// The echoed indices of 200 datagrams sent through a lossy relay.
std::set<int> Survivors(uint64_t seed, UdpLinkStats* up = nullptr) {
  PlainEcho echo;
  // A new relay for each call, so the seed alone decides where its random sequence starts.
  UdpRelay relay(echo.port, UdpLink{.loss = 0.3}, UdpLink{.loss = 0.1}, seed);
  Client c(relay.Port());
  for (int i = 0; i < 200; ++i) c.Send(std::to_string(i));
  EXPECT_TRUE(Eventually([&] {
    auto u = relay.Up();
    auto d = relay.Down();
    // Both links have settled: what was not lost going up has come back from the echo, and each of
    // those was then forwarded or lost.
    return u.received == 200 && u.forwarded + u.lost == 200 && d.received == u.forwarded && d.forwarded + d.lost == d.received;
  }));
  std::set<int> got;
  // Reads exactly as many as were forwarded. One more would wait out the timeout and hand `stoi`
  // an empty string.
  for (uint64_t i = 0; i < relay.Down().forwarded; ++i) got.insert(std::stoi(c.Recv()));
  if (up) *up = relay.Up();
  return got;
}

TEST(UdpRelay, SeededLossRepeats) {
  UdpLinkStats up;
  auto first = Survivors(7, &up);
  // 0.3 of 200 is 60 on average; the limits leave 30 on either side.
  EXPECT_GT(up.lost, 30u);
  EXPECT_LT(up.lost, 90u);
  EXPECT_EQ(Survivors(7), first);
  EXPECT_NE(Survivors(8), first);
}

TEST(UdpRelay, DelaysEachDirection) {
  PlainEcho echo;
  UdpRelay relay(echo.port, UdpLink{.delay = 40ms}, UdpLink{.delay = 30ms});
  Client c(relay.Port());
  auto start = std::chrono::steady_clock::now();
  c.Send("x");
  EXPECT_EQ(c.Recv(), "x");
  // A floor the relay guarantees, not a speed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 70ms);
}

TEST(UdpRelay, RateCapQueuesThenDrops) {
  PlainEcho echo;
  // 100 kB/s with a 10 kB queue: a burst of 100 kB keeps about ten datagrams.
  UdpRelay relay(echo.port, UdpLink{.rate = 100000, .queue = 10000});
  Client c(relay.Port());
  // At 100 kB/s each of these takes 10 ms, and ten of them fill the queue.
  std::string payload(1000, 'r');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) c.Send(payload);
  ASSERT_TRUE(Eventually([&] {
    auto u = relay.Up();
    return u.received == 100 && u.forwarded + u.overflowed == 100;
  }));
  auto up = relay.Up();
  EXPECT_GE(up.forwarded, 10u);
  // Leaves room for up to 20 forwarded, since the queue drains a little while the burst is being
  // sent.
  EXPECT_GE(up.overflowed, 80u);
  for (uint64_t i = 0; i < up.forwarded; ++i) EXPECT_EQ(c.Recv(), payload);
  // The bottleneck let them through one per 10 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10 * up.forwarded));

  // Without the cap the same burst passes whole.
  relay.SetUp(UdpLink{});
  for (int i = 0; i < 100; ++i) c.Send(payload);
  // The counters run on after `SetUp`, so 200 covers both bursts.
  ASSERT_TRUE(Eventually([&] { return relay.Up().forwarded + relay.Up().overflowed == 200; }));
  EXPECT_EQ(relay.Up().forwarded, up.forwarded + 100);
}

}  // namespace
}  // namespace krav::testsupport
