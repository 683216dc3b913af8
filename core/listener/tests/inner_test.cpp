// Inner connections: the record the tunnel gets, and a stream through the
// real tunnel while it admits only the core's own traffic.
#include "listener/inner/inner.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"
#include "tunnel/tests/tunnel_testing.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace krav::listener::inner {
namespace {

using krav::testsupport::Bytes;
using krav::testsupport::Text;

template <class T>
T Await(awaitable<T> op) {
  auto f = krav::testsupport::Start(std::move(op));
  return krav::testsupport::Get(f);
}

// Records the first record it is handed and echoes the stream.
class RecordingTunnel final : public Tunnel {
 public:
  std::shared_ptr<std::promise<Metadata>> seen = std::make_shared<std::promise<Metadata>>();

  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override {
    seen->set_value(metadata);
    std::vector<uint8_t> b(1024);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n.ok()) break;
      if (!(co_await conn->Write({b.data(), *n})).ok()) break;
    }
    (void)conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr, Metadata) override {}
  ::krav::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }
};

awaitable<Result<std::string>> RoundTrip(StreamConnPtr c, std::string text) {
  auto w = co_await c->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  std::string got;
  std::vector<uint8_t> b(1024);
  while (got.size() < text.size()) {
    auto n = co_await c->Read(b);
    if (!n.ok()) co_return n.error();
    got += Text({b.data(), *n});
  }
  co_return got;
}

TEST(InnerConn, FailsWithoutATunnel) {
  auto c = HandleTcp(nullptr, "example.com:443", "");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "tunnel uninitialized");
}

TEST(InnerConn, HandsTheTunnelARecordOfTheCoresOwn) {
  struct Case {
    std::string address, proxy;
    std::string host, ip;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {"example.com:443", "A", "example.com", "", 443},
      {"10.1.2.3:80", "", "", "10.1.2.3", 80},
      {"[2001:db8::1]:8443", "group", "", "2001:db8::1", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto t = std::make_shared<RecordingTunnel>();
    auto seen = t->seen->get_future();
    auto conn = HandleTcp(t, c.address, c.proxy);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto m = krav::testsupport::Get(seen);
    EXPECT_EQ(m.NetWork, NetWork::TCP);
    EXPECT_EQ(m.Type, Type::INNER);
    EXPECT_EQ(m.DNSMode, DNSMode::Normal);
    EXPECT_EQ(m.Process, "pardex");
    EXPECT_EQ(m.SpecialProxy, c.proxy);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
    auto echoed = Await(RoundTrip(*conn, "hello"));
    ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
    EXPECT_EQ(*echoed, "hello");
    (void)(*conn)->Close();
  }
}

TEST(InnerConn, AddressWithoutPortFails) {
  auto t = std::make_shared<RecordingTunnel>();
  auto c = HandleTcp(t, "example.com", "");
  ASSERT_FALSE(c.ok());
  Metadata m;
  EXPECT_EQ(c.error().Message(), m.SetRemoteAddress("example.com").Message());
}

TEST(InnerConn, PassesTheRealTunnelWhileItIsLoading) {
  tunnel::testing::ResetTunnel({});
  tunnel::OnInnerLoading();
  tunnel::testing::TcpEcho echo;
  New(tunnel::Tunnel());
  ASSERT_EQ(GetTunnel(), tunnel::Tunnel());
  auto conn = HandleTcp(GetTunnel(), "127.0.0.1:" + std::to_string(echo.port), "DIRECT");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto echoed = Await(RoundTrip(*conn, "through the tunnel"));
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(*echoed, "through the tunnel");
  (void)(*conn)->Close();
  tunnel::OnRunning();
}

}  // namespace
}  // namespace krav::listener::inner
