// The TPROXY listeners on this platform: they never start and leave the
// port free.
#include "listener/tproxy/tproxy.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::listener::tproxy {
namespace {

using namespace krav::testsupport;

// Each half asks for a listener, expects the refusal, then binds the same port with an ordinary
// socket. That second bind is the proof that the refused call kept nothing open.
TEST(TProxyListener, FailsAndLeavesThePortFree) {
  uint16_t port = FreeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto l = New(addr, nullptr, {});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "not supported on current platform");
  EXPECT_TRUE(l.error().Is(ErrNotSupported()));
  auto again = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), port});
  EXPECT_TRUE(again.ok()) << again.error().Message();

  // A UDP port of its own: the TCP port's number may be taken for UDP.
  auto probe = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(probe.ok());
  port = (*probe)->LocalAddr()->GetAddrPort()->port;
  (void)(*probe)->Close();
  // The probe is closed first; while it held the port, this call would fail with the socket's
  // error instead, as the next test shows.
  auto u = NewUDP("127.0.0.1:" + std::to_string(port), nullptr, {});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "not supported on current platform");
  auto udpAgain = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), port});
  EXPECT_TRUE(udpAgain.ok()) << udpAgain.error().Message();
  // EXPECT does not stop the test, so a failed bind gets here and has nothing to close.
  if (again.ok()) (void)(*again)->Close();
  if (udpAgain.ok()) (void)(*udpAgain)->Close();
}

// The bind error wins over the platform refusal, so the port is tried before the platform is
// reported as unsupported.
TEST(TProxyListener, APortInUseFailsWithTheSocketError) {
  auto busy = ListenLoopback();
  auto port = busy->Addr()->GetAddrPort()->port;
  auto l = New("127.0.0.1:" + std::to_string(port), nullptr, {});
  ASSERT_FALSE(l.ok());
  EXPECT_FALSE(l.error().Is(ErrNotSupported())) << l.error().Message();

  // Port 0 lets the system pick; the socket stays open across NewUDP so that the port is in use.
  auto udpBusy = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udpBusy.ok());
  auto udpPort = (*udpBusy)->LocalAddr()->GetAddrPort()->port;
  auto u = NewUDP("127.0.0.1:" + std::to_string(udpPort), nullptr, {});
  ASSERT_FALSE(u.ok());
  EXPECT_FALSE(u.error().Is(ErrNotSupported())) << u.error().Message();
  (void)(*udpBusy)->Close();
}

}  // namespace
}  // namespace krav::listener::tproxy
