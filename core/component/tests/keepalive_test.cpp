/*
 * Checks that the process-wide keep-alive settings end up as real TCP socket options, that the
 * platform probe chooses the right source for its answer, and that address reuse can be set on UDP
 * sockets. Settings flow from the setters into a dialer or listen config, then through
 * ApplyKeepAlive to a socket, where getsockopt reads them back. The setters must therefore run
 * before the configs are filled. The fixture resets the shared settings after each of its tests,
 * and the probe tests replace the platform with a scripted fake.
 */
#include "component/keepalive/keepalive.hpp"
#include "component/keepalive/probe.hpp"
#include "net/socket/udp_conn.hpp"
#include "net/sockopt/reuseaddr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::component::keepalive {
namespace {

using namespace std::chrono_literals;

// Starting from -1 gives a failed getsockopt a recognisable result; the EXPECT records the failure
// but lets the caller go on.
int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

struct KeepAliveValues {
  int on, idle, interval, count;
  friend bool operator==(const KeepAliveValues&, const KeepAliveValues&) = default;
};

// The values are listed in member order, and Linux reports idle and interval in whole seconds.
KeepAliveValues Read(int fd) {
  return {GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE),
          GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT)};
}

// A connected pair over 127.0.0.1: the dialed and the accepted socket.
struct TcpPair {
  int listener = -1, dialed = -1, accepted = -1;
  // Binding to port 0 lets the kernel choose a free port, and getsockname writes it back into `a`
  // for connect to use. One thread is enough: the kernel completes the handshake into the listen
  // backlog, so connect returns before accept4 is called.
  TcpPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    dialed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(dialed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
  }
  // The pair owns its three descriptors; one still at -1 was never opened and is skipped.
  ~TcpPair() {
    for (int fd : {listener, dialed, accepted})
      if (fd >= 0) ::close(fd);
  }
};

class KeepAliveTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so one test's settings do not leak into the next. Zero
  // durations bring back the default.
  void TearDown() override {
    SetKeepAliveIdle(0ns);
    SetKeepAliveInterval(0ns);
    SetDisableKeepAlive(false);
  }
};

TEST_F(KeepAliveTest, SettingsReachDialedAndAcceptedSockets) {
  struct Case {
    std::chrono::nanoseconds idle, interval;
    bool disable;
    KeepAliveValues want;
  };
  // Fractions round up: 1500ms becomes 2 seconds and 250ms becomes 1. The -2 entries are
  // placeholders that are not compared, because the disabled case checks only whether keep-alive
  // is on.
  const Case cases[] = {
      {30s, 10s, false, {1, 30, 10, 9}},
      {0s, 0s, false, {1, 15, 15, 9}},           // 0: the 15-s default
      {1500ms, 250ms, false, {1, 2, 1, 9}},      // fractions count as a full second
      {30s, 10s, true, {0, -2, -2, -2}},         // off: no probes at all
  };
  for (const Case& c : cases) {
    SetKeepAliveIdle(c.idle);
    SetKeepAliveInterval(c.interval);
    SetDisableKeepAlive(c.disable);
    // The getters return exactly what was set, so 0s reads back as 0 and 1500ms stays unrounded.
    // Default and rounding show up only in the socket options.
    EXPECT_EQ(KeepAliveIdle(), c.idle);
    EXPECT_EQ(KeepAliveInterval(), c.interval);
    EXPECT_EQ(DisableKeepAlive(), c.disable);

    net::sockopt::DialerConfig dialer;
    SetNetDialer(dialer);
    net::sockopt::ListenConfig listen;
    SetNetListenConfig(listen);
    TcpPair pair;
    // A returned Error converts to true when it holds a failure, so ASSERT_FALSE means success.
    ASSERT_FALSE(net::sockopt::ApplyKeepAlive(pair.dialed, dialer));
    ASSERT_FALSE(net::sockopt::ApplyKeepAlive(pair.accepted, listen));
    for (int fd : {pair.dialed, pair.accepted}) {
      KeepAliveValues got = Read(fd);
      if (c.disable) {
        EXPECT_EQ(got.on, 0);
      } else {
        EXPECT_EQ(got, c.want) << "idle " << c.idle.count() << " fd " << fd;
      }
    }
  }
}

TEST_F(KeepAliveTest, OffSwitchIsEmittedToListeners) {
  std::promise<bool> seen;
  auto fut = seen.get_future();
  auto closer = disableKeepAliveCallback().Register([&seen](bool v) { seen.set_value(v); });
  SetDisableKeepAlive(true);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  // Must happen before the test body ends: TearDown sets the switch again, and a callback still
  // registered would then write to a promise that no longer exists.
  closer->Close();
}

TEST(KeepAliveProbe, LinuxHasEveryOption) {
  EXPECT_TRUE(SupportTCPKeepAliveIdle());
  EXPECT_TRUE(SupportTCPKeepAliveInterval());
  EXPECT_TRUE(SupportTCPKeepAliveCount());
}

// The third capability is the probe count. Build 15063 has only that one and 16299 has all three,
// while major version 6 gets none however high its build number is.
TEST(KeepAliveProbe, WindowsVersions) {
  struct Case {
    uint32_t major, build;
    Capabilities want;
  };
  const Case cases[] = {
      {10, 15063, {false, false, true}},
      {10, 16299, {true, true, true}},
      {10, 14393, {false, false, false}},
      {6, 20000, {false, false, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CapabilitiesForWindowsVersion(c.major, c.build), c.want) << c.major << "." << c.build;
}

class FakePlatform : public ProbePlatform {
 public:
  bool socketFails = false;
  std::vector<KeepAliveOption> unsupported;
  int closed = 0;
  Result<int> OpenProbeSocket() override {
    if (socketFails) return Error::New("no socket");
    return 42;
  }
  bool OptionUnsupported(int fd, KeepAliveOption option) override {
    EXPECT_EQ(fd, 42);
    return std::find(unsupported.begin(), unsupported.end(), option) != unsupported.end();
  }
  void CloseProbeSocket(int fd) override { closed += fd == 42; }
  // Yields {false, false, true}, which differs from what the socket path gives in the test below,
  // so the result shows which path was taken.
  Capabilities ByVersion() override { return CapabilitiesForWindowsVersion(10, 15063); }
};

// Without a probe socket the version decides. With one, each option is tried on it, the version is
// ignored, and the socket must be closed exactly once.
TEST(KeepAliveProbe, SocketFirstThenVersion) {
  FakePlatform noSocket;
  noSocket.socketFails = true;
  EXPECT_EQ(ProbeKeepAlive(noSocket), (Capabilities{false, false, true}));

  FakePlatform noCount;
  noCount.unsupported = {KeepAliveOption::Count};
  EXPECT_EQ(ProbeKeepAlive(noCount), (Capabilities{true, true, false}));
  EXPECT_EQ(noCount.closed, 1);
}

// A packet connection that is no system socket.
class MemoryPacketConn final : public DatagramConn {
 public:
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t>) override {
    co_return Error::New("empty");
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr) override { co_return b.size(); }
  Error Close() override { return Error(); }
};

TEST(SocketOptions, AddressReuseOnUdpSockets) {
  auto udp = net::socket::UdpConn::Listen(AddrPort{*IpAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(GetInt((*udp)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_FALSE(net::sockopt::UDPReuseaddr(**udp));
  EXPECT_EQ(GetInt((*udp)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 1);
  (void)(*udp)->Close();
  EXPECT_TRUE(net::sockopt::UDPReuseaddr(**udp));  // closed: the raw access fails

  MemoryPacketConn memory;
  EXPECT_FALSE(net::sockopt::UDPReuseaddr(memory));  // nothing to do

  Error gone = Error::New("no socket");
  // Two ways to fail: here the access itself fails and its error comes back unchanged. In the next
  // check the access succeeds, but setting the option on descriptor -1 fails inside the callback,
  // and that error must still reach the caller.
  EXPECT_EQ(net::sockopt::RawConnReuseaddr([gone](const std::function<void(int)>&) { return gone; }), gone);
  EXPECT_TRUE(net::sockopt::RawConnReuseaddr([](const std::function<void(int)>& f) {
    f(-1);  // the option fails first
    return Error();
  }));
}

}  // namespace
}  // namespace krav::component::keepalive
