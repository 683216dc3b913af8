// The single-port listener slots: kept when unchanged, replaced when the
// address moves, stopped by port 0 or StopListener, and start failures only
// logged.
#include "listener/listener.hpp"

#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/log.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

namespace krav::listener {
namespace {

using log::LogLevel;
using testsupport::LogCapture;

TEST(ListenerAddr, GeneratesFromSwitches) {
  struct Case {
    std::string bind;
    bool allowLan;
    std::string want;
  } cases[] = {
      {"*", true, ":7890"},
      {"192.168.1.2", true, "192.168.1.2:7890"},
      {"::1", true, "[::1]:7890"},
      {"[::1]", true, "[::1]:7890"},
      {"*", false, "127.0.0.1:7890"},
      {"192.168.1.2", false, "127.0.0.1:7890"},
  };
  for (const auto& c : cases) EXPECT_EQ(genAddr(c.bind, 7890, c.allowLan), c.want) << c.bind;
}

// A port that was free a moment ago.
int FreePortNumber() { return testsupport::FreeLoopbackPort(); }

bool ConnectsTo(int port) {
  auto c = RunSync(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(port)}));
  if (!c.ok()) return false;
  (*c)->Close();
  return true;
}

class ListenerManager : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowLan(false);
    SetBindAddress("*");
  }
  void TearDown() override { StopListener(); }
  TunnelPtr tunnel = std::make_shared<testsupport::DirectTunnel>();
};

TEST_F(ListenerManager, UnchangedPortKeepsTheListenerAndPortZeroStopsIt) {
  int port = FreePortNumber();
  LogCapture logs;
  ReCreateHTTP(port, tunnel);
  EXPECT_EQ(GetPorts().Port, port);
  EXPECT_EQ(logs.Count("HTTP proxy listening at: 127.0.0.1:" + std::to_string(port), LogLevel::INFO), 1);

  logs.Clear();
  ReCreateHTTP(port, tunnel);
  EXPECT_TRUE(logs.Events().empty());
  EXPECT_TRUE(ConnectsTo(port));

  ReCreateHTTP(0, tunnel);
  EXPECT_EQ(GetPorts().Port, 0);
  EXPECT_FALSE(ConnectsTo(port));
}

TEST_F(ListenerManager, AllowLanMovesThePortToAllInterfaces) {
  int port = FreePortNumber();
  ReCreateSocks(port, tunnel);
  ASSERT_EQ(GetPorts().SocksPort, port);
  SetAllowLan(true);
  LogCapture logs;
  // The same port again: binding succeeds only because the old listener was
  // closed first.
  ReCreateSocks(port, tunnel);
  EXPECT_EQ(GetPorts().SocksPort, port);
  EXPECT_EQ(logs.Count("SOCKS proxy listening at:", LogLevel::INFO), 1);
  EXPECT_EQ(logs.Count("error", LogLevel::ERROR), 0);
  EXPECT_TRUE(ConnectsTo(port));
}

TEST_F(ListenerManager, BusyMixedPortLogsOnceAndLeavesBothHalvesEmpty) {
  auto busy = testsupport::ListenLoopback();
  int port = busy->Addr()->GetAddrPort()->port;
  LogCapture logs;
  ReCreateMixed(port, tunnel);
  EXPECT_EQ(logs.Count("Start Mixed(http+socks) server error: ", LogLevel::ERROR), 1);
  EXPECT_EQ(GetPorts().MixedPort, 0);
}

TEST_F(ListenerManager, StopListenerThenTheSameCallStartsAgain) {
  int port = FreePortNumber();
  ReCreateMixed(port, tunnel);
  ASSERT_EQ(GetPorts().MixedPort, port);
  StopListener();
  EXPECT_EQ(GetPorts(), Ports{});
  EXPECT_FALSE(ConnectsTo(port));
  ReCreateMixed(port, tunnel);
  EXPECT_EQ(GetPorts().MixedPort, port);
  EXPECT_TRUE(ConnectsTo(port));
}

TEST_F(ListenerManager, RedirectListensWithoutItsUdpHalfAndTproxyFails) {
  int port = FreePortNumber();
  LogCapture logs;
  ReCreateRedir(port, tunnel);
  EXPECT_EQ(GetPorts().RedirPort, port);
  EXPECT_EQ(logs.Count("Failed to start Redir UDP Listener: not supported on current platform", LogLevel::WARNING), 1);
  EXPECT_EQ(logs.Count("Redirect proxy listening at:", LogLevel::INFO), 1);

  ReCreateTProxy(FreePortNumber(), tunnel);
  EXPECT_EQ(logs.Count("Start TProxy server error: not supported on current platform", LogLevel::ERROR), 1);
  EXPECT_EQ(GetPorts().TProxyPort, 0);
}

TEST_F(ListenerManager, InboundsNotInThisBuildReportItAndStayOff) {
  LogCapture logs;
  ReCreateShadowSocks("", tunnel);
  ReCreateVmess("", tunnel);
  EXPECT_TRUE(logs.Events().empty());
  ReCreateShadowSocks("ss://no-such-cipher:pass@127.0.0.1:8388", tunnel);
  ReCreateVmess("vmess://user:uuid@127.0.0.1:99999", tunnel);
  EXPECT_EQ(logs.Count("Start ShadowSocks server error: cipher not supported", LogLevel::ERROR), 1);
  EXPECT_EQ(logs.Count("Start Vmess server error: ", LogLevel::ERROR), 1);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");

  // A descriptor fails before any device is made (no namespace here).
  config::Tun tun;
  tun.Enable = true;
  tun.FileDescriptor = 3;
  ReCreateTun(tun, tunnel);
  EXPECT_EQ(logs.Count("Start TUN listening error: ", LogLevel::ERROR), 1);
  EXPECT_FALSE(GetTunConf().Enable);
  config::TuicServer tuic;
  tuic.Enable = true;
  ReCreateTuic(tuic, tunnel);
  EXPECT_EQ(logs.Count("Start Tuic server error: ", LogLevel::ERROR), 1);
  EXPECT_FALSE(GetTuicConf().Enable);
}

}  // namespace
}  // namespace krav::listener
