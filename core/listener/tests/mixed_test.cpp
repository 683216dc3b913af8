/*
 * Speaks to the mixed port over raw loopback sockets, with the protocol bytes written by hand, and
 * checks what the client gets back and what the tunnel was told. The fixture opens the source
 * allow list before it creates the listener and empties it afterwards, because that list is shared
 * with whatever else runs in the process. Accepted requests pass through the DirectTunnel to a
 * small HTTP server, so the page coming back proves the whole path. The other cases cover clients
 * that must never reach the tunnel and a UDP listener on the same address.
 */
#include "listener/mixed/mixed.hpp"

#include "adapter/inbound/access.hpp"
#include "listener/socks/socks.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/tcp.hpp"
#include "transport/socks5/socks5.hpp"

#include <gtest/gtest.h>

namespace krav::listener::mixed {
namespace {

namespace socks5 = transport::socks5;
using testsupport::Bytes;
using testsupport::DirectTunnel;
using testsupport::kWait;
using testsupport::TinyHttpServer;

StreamConnPtr Dial(const std::string& address) {
  auto ap = SocksAddr::Parse(address);
  AddrPort to{ap->Ip(), ap->Port()};
  auto c = RunSync(net::socket::TcpConn::Connect(to));
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed connect throws
  // and ends the test that way.
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  return *c;
}

// Sends the whole conversation in one write, without waiting for the handshake replies, then reads
// to the end. The listener must therefore keep the bytes that follow a handshake and pass them on.
// The result starts with those replies, so callers search it for the page.
std::string Exchange(const std::string& address, std::string_view request) {
  auto c = Dial(address);
  if (!RunSync(c->Write(Bytes(request))).ok()) return "<write failed>";
  return RunSync(testsupport::ReadAll(c));
}

class MixedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")});
    auto l = New("127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
  }
  void TearDown() override { adapter::inbound::SetAllowedIPs({}); }

  std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
  TinyHttpServer server;
  ListenerPtr listener;
};

TEST_F(MixedTest, FirstByteChoosesProtocol) {
  std::string port = std::to_string(server.Port());
  std::string get = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // SOCKS5: greeting, request, then the HTTP request through the tunnel.
  std::string s5 = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  // The port goes high byte first: 8080 would be 0x1F, 0x90. The explicit length 11 above is
  // needed because the zero bytes would otherwise end the string.
  s5 += char(server.Port() >> 8);
  s5 += char(server.Port() & 0xff);
  std::string got5 = Exchange(listener->Address(), s5 + get);
  EXPECT_NE(got5.find(TinyHttpServer::kBody), std::string::npos) << got5;

  // SOCKS4 has the port before the address, and the last zero byte ends an empty user id.
  std::string s4 = std::string("\x04\x01", 2);
  s4 += char(server.Port() >> 8);
  s4 += char(server.Port() & 0xff);
  s4 += std::string("\x7f\x00\x00\x01\x00", 5);
  std::string got4 = Exchange(listener->Address(), s4 + get);
  EXPECT_NE(got4.find(TinyHttpServer::kBody), std::string::npos) << got4;

  std::string connect = "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  std::string gotC = Exchange(listener->Address(), connect + get);
  EXPECT_EQ(gotC.rfind("HTTP/1.1 200 Connection established\r\n\r\n", 0), 0u) << gotC;
  EXPECT_NE(gotC.find(TinyHttpServer::kBody), std::string::npos) << gotC;

  // Each exchange has ended before the next begins, so the entries stand in the order of the
  // requests.
  auto ms = tunnel->WaitTCP(3);
  EXPECT_EQ(ms[0].Type, Type::SOCKS5);
  EXPECT_EQ(ms[1].Type, Type::SOCKS4);
  EXPECT_EQ(ms[2].Type, Type::HTTPS);
  for (const auto& m : ms) EXPECT_EQ(m.InName, "DEFAULT-MIXED");
}

TEST_F(MixedTest, SilentClientAndGate) {
  // A client that leaves without a byte is closed quietly.
  auto c = Dial(listener->Address());
  c->Close();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("192.168.0.0/16")});
  EXPECT_EQ(Exchange(listener->Address(), "GET / HTTP/1.0\r\n\r\n"), "");
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")});
  // Neither the silent client nor the refused one may show up in the tunnel.
  EXPECT_EQ(tunnel->CountTCP(), 0u);
  EXPECT_FALSE(listener->Close());
}

TEST_F(MixedTest, UdpHalfBesideIt) {
  // TCP and UDP ports are separate, so the UDP half can bind the very address that the mixed
  // listener holds.
  auto udp = socks::NewUDP(listener->Address(), tunnel, {});
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  EXPECT_EQ((*udp)->Address(), listener->Address());
  auto control = Dial(listener->Address());
  socks5::Addr any = *socks5::ParseAddr("0.0.0.0:0");
  std::optional<socks5::User> noUser;
  auto bound = RunSync(socks5::ClientHandshake(*control, any, socks5::CmdUDPAssociate, noUser));
  ASSERT_TRUE(bound.ok()) << bound.error().Message();
  // The reply to the UDP request must name the address where the UDP half listens, as the client
  // sends its datagrams there.
  EXPECT_EQ(bound->String(), listener->Address());
  (*udp)->Close();
}

}  // namespace
}  // namespace krav::listener::mixed
