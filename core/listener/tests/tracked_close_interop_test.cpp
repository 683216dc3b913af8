// A connection closed from the controller's list ends the client's side of
// every proxy road of the mixed port, mid-body, not only the upstream's.
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/socks5.hpp"
#include "adapter/proxy.hpp"
#include "testing/async.hpp"
#include "testing/holding_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/proxy_peers.hpp"
#include "tunnel/statistic/statistic.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace krav::listener {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client of the mixed port with a small receive
// buffer, so a client that stops reading stalls the core's writes soon.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

  // Reads until got holds at least n bytes; false on an end or the bound.
  bool ReadAtLeast(size_t n, std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (got.size() < n) {
      if (readOnce(until) <= 0) return false;
    }
    return true;
  }

  // Reads until the stream ends (EOF or reset); the bytes read on the way,
  // or -1 when it did not end within the bound.
  int64_t BytesToEnd(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    int64_t total = 0;
    for (;;) {
      got.clear();
      int r = readOnce(until);
      if (r == 0 || r == -1) return total;
      if (r == -2) return -1;
      total += r;
    }
  }

  std::string got;

 private:
  // >0 bytes read, 0 end of stream, -1 error, -2 the bound passed.
  int readOnce(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return -2;
    char b[16384];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n < 0) return -1;
    got.append(b, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  int fd_ = -1;
  bool ok_ = false;
};

std::string PortBytes(uint16_t port) { return {char(port >> 8), char(port & 0xff)}; }

// The one tracked connection to the given upstream port, or null.
tunnel::statistic::TrackerPtr TrackerTo(uint16_t port) {
  tunnel::statistic::TrackerPtr found;
  tunnel::statistic::DefaultManager()->Range([&](const tunnel::statistic::TrackerPtr& t) {
    if (t->Info()->Metadata->DstPort != port) return true;
    found = t;
    return false;
  });
  return found;
}

// Every road in through the mixed port, out directly or through microsocks.
void CloseEveryRoad(ProxyPtr exit) {
  testsupport::MixedCore core(std::move(exit));
  ASSERT_TRUE(core.ok());
  uint16_t mixed = static_cast<uint16_t>(std::stoi(core.Address().substr(core.Address().rfind(':') + 1)));
  // An upstream that sends far more than fits between it and a client
  // that stopped reading, and never the whole declared length.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
  testsupport::HoldingServer upstream(head + std::string(16 * 1024 * 1024, 'x'));
  const std::string port = std::to_string(upstream.Port());
  const std::string get = "GET /big HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";

  struct Road {
    const char* name;
    std::string greeting;  // before the request
    size_t answerBytes;    // of the proxy's own answer to the greeting
  };
  const std::string connectReply = "HTTP/1.1 200 Connection established\r\n\r\n";
  const Road roads[] = {
      {"plain http", "", 0},
      {"connect", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       connectReply.size()},
      {"socks5", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + PortBytes(upstream.Port()),
       2 + 10},
  };
  int closedBefore = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    Client c(mixed);
    ASSERT_TRUE(c.ok());
    std::string request = road.answerBytes == 0 ? "GET http://127.0.0.1:" + port + "/big HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                      port + "\r\n\r\n"
                                                : get;
    ASSERT_TRUE(c.Send(road.greeting + request));
    ASSERT_TRUE(c.ReadAtLeast(road.answerBytes + head.size() + 1024)) << c.got.size();
    const int64_t seen = static_cast<int64_t>(c.got.size());
    tunnel::statistic::TrackerPtr t;
    ASSERT_TRUE(testsupport::Eventually([&] { return (t = TrackerTo(upstream.Port())) != nullptr; }));
    // The client reads no more: the core's writes to it stall with much
    // in between (the download count stands still).
    int64_t last = -1;
    int still = 0;
    ASSERT_TRUE(testsupport::Eventually([&] {
      int64_t now = t->Info()->DownloadTotal.Load();
      still = now == last ? still + 1 : 0;
      last = now;
      return still >= 50;  // 100 ms without a byte
    }));
    ASSERT_GT(last - seen, 1024 * 1024) << "too little between the core and the client to tell a cut";
    (void)t->Cut();  // as the connections list closes it
    // Cut, not finished: what waited in the core for the client is dropped,
    // and the client sees the end at once.
    int64_t after = c.BytesToEnd(5s);
    EXPECT_GE(after, 0) << "the client still waits for the body";
    EXPECT_LT(after, 512 * 1024) << "the client was handed the rest before the end";
    EXPECT_TRUE(testsupport::Eventually([&] { return upstream.ClosedByPeer() > closedBefore; }))
        << "the upstream side stayed open";
    closedBefore = upstream.ClosedByPeer();
    EXPECT_TRUE(testsupport::Eventually([&] { return TrackerTo(upstream.Port()) == nullptr; }));
  }
}

TEST(TrackedClose, EndsTheClientOfEveryRoadMidBody) {
  {
    SCOPED_TRACE("direct");
    CloseEveryRoad(adapter::NewProxy(adapter::outbound::NewDirect()));
  }
  if (!testsupport::HaveProgram(testsupport::kMicrosocks)) GTEST_SKIP() << "microsocks is not installed";
  testsupport::ProxyPeer microsocks;
  ASSERT_TRUE(microsocks.RunMicrosocks()) << microsocks.Log();
  adapter::outbound::Socks5Option s;
  s.Name = "microsocks";
  s.Server = "127.0.0.1";
  s.Port = microsocks.port;
  auto socks = adapter::outbound::NewSocks5(s);
  ASSERT_TRUE(socks.ok()) << socks.error().Message();
  SCOPED_TRACE("through microsocks");
  CloseEveryRoad(adapter::NewProxy(*socks));
}

}  // namespace
}  // namespace krav::listener
