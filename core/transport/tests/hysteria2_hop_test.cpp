// Hopping among three server ports over one connection table, plain and
// under both obfuscations: a transfer outlives several hops, made by hand
// and by the interval; the previous socket still takes late answers.
#include "hysteria2_fixture.hpp"

#include "testing/echo.hpp"

#include <gtest/gtest.h>

#include <set>

namespace krav::transport::hysteria2 {
namespace {

using testsupport::Await;
using testing::Peer;

awaitable<Result<std::vector<uint8_t>>> Exchange(StreamConnPtr c, std::vector<uint8_t> data) {
  auto w = co_await c->Write(data);
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> out, buf(65536);
  while (out.size() < data.size()) {
    auto r = co_await c->Read(buf);
    if (!r.ok()) co_return r.error();
    out.insert(out.end(), buf.begin(), buf.begin() + long(*r));
  }
  co_return out;
}

struct Obfs {
  const char* name;
  std::function<PacketObfsPtr()> make;
};

std::vector<Obfs> Kinds() {
  return {{"plain", nullptr},
          {"salamander", [] { return NewSalamanderObfs("cry me a r1ver"); }},
          {"gecko", [] { return NewGeckoObfs("cry me a r1ver", {512, 1200}); }}};
}

TEST(Hysteria2Hop, TransferOutlivesHops) {
  testsupport::TcpEcho echo;
  for (const auto& k : Kinds()) {
    Peer peer(testing::PeerOptions(), 3, k.make);
    auto made = std::make_shared<HopConnPtr>();
    // Hops by hand only: the interval is far away.
    auto opts = peer.HoppingClient("correct horse", std::chrono::hours(1), std::chrono::hours(1),
                                   k.make ? k.make() : nullptr, made);
    auto client = *Client::New(opts);
    auto c = Await(client->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(echo.port)));
    ASSERT_TRUE(c.ok()) << k.name << ": " << c.error().Message();
    ASSERT_TRUE(*made);
    std::set<uint16_t> used;
    for (int round = 0; round < 12; ++round) {
      used.insert((*made)->CurrentPort());
      std::vector<uint8_t> data(200000, uint8_t(round));
      auto back = Await(Exchange(*c, data));
      ASSERT_TRUE(back.ok()) << k.name << " round " << round << ": " << back.error().Message();
      EXPECT_EQ(*back, data);
      ASSERT_TRUE(Await((*made)->Hop()).ok());
    }
    EXPECT_EQ((*made)->Hops(), 12);
    EXPECT_GT(used.size(), 1u) << k.name;
    EXPECT_EQ(peer.server->Authenticated(), 1) << k.name;  // one connection throughout
  }
}

TEST(Hysteria2Hop, IntervalDrawnBetweenBounds) {
  testsupport::TcpEcho echo;
  Peer peer(testing::PeerOptions(), 3);
  auto made = std::make_shared<HopConnPtr>();
  // Hops well apart compared with a path validation (a few round trips):
  // hopping faster strands the server on a path that was already left.
  auto opts = peer.HoppingClient("correct horse", std::chrono::milliseconds(150), std::chrono::milliseconds(300),
                                 nullptr, made);
  auto client = *Client::New(opts);
  auto c = Await(client->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(echo.port)));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Transfer until the hop task has hopped a few times by itself.
  for (int round = 0; (*made)->Hops() < 3; ++round) {
    ASSERT_LT(round, 100000);
    std::vector<uint8_t> data(50000, uint8_t(round));
    auto back = Await(Exchange(*c, data));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    ASSERT_EQ(*back, data);
  }
}

TEST(Hysteria2Hop, ObfuscatedPeersNeedTheSamePassword) {
  Peer peer(testing::PeerOptions(), 1, [] { return NewSalamanderObfs("right"); });
  auto made = std::make_shared<HopConnPtr>();
  auto opts = peer.HoppingClient("correct horse", std::chrono::hours(1), std::chrono::hours(1),
                                 NewSalamanderObfs("wrong"), made);
  opts.Quic.HandshakeTimeout = std::chrono::milliseconds(500);
  auto client = *Client::New(opts);
  auto c = Await(client->DialTCP(Context::Background(), "127.0.0.1:9"));
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(peer.listener->Connections(), 0);
}

}  // namespace
}  // namespace krav::transport::hysteria2

namespace krav::transport::hysteria2 {
namespace {

// After one hop the previous socket still takes a late answer; after two
// that socket is gone and what is sent to it never arrives.
TEST(Hysteria2Hop, LateAnswerOnThePreviousSocketOnly) {
  auto srv = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(srv.ok());
  std::vector<AddrPtr> sockets;
  HopOptions o;
  o.Server = IpAddr::V4(127, 0, 0, 1);
  o.Ports = {(*srv)->LocalAddr()->GetAddrPort()->port};
  o.MinInterval = o.MaxInterval = std::chrono::hours(1);  // hops by hand only
  o.Listen = [&sockets]() -> awaitable<Result<DatagramConnPtr>> {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) co_return u.error();
    sockets.push_back((*u)->LocalAddr());
    co_return DatagramConnPtr(*u);
  };
  auto hop = Await(HopConn::New(o));
  ASSERT_TRUE(hop.ok()) << hop.error().Message();
  auto send = [&](const std::string& text, const AddrPtr& to) {
    std::vector<uint8_t> b(text.begin(), text.end());
    ASSERT_TRUE(Await((*srv)->WriteTo(b, to)).ok());
  };
  auto next = [&]() -> std::string {
    std::vector<uint8_t> b(64);
    auto r = Await((*hop)->ReadFrom(b));
    if (!r.ok()) return "error: " + r.error().Message();
    return std::string(b.begin(), b.begin() + long(r->first));
  };
  ASSERT_TRUE(Await((*hop)->Hop()).ok());
  ASSERT_EQ(sockets.size(), 2u);
  send("late after one hop", sockets[0]);
  EXPECT_EQ(next(), "late after one hop");
  ASSERT_TRUE(Await((*hop)->Hop()).ok());
  ASSERT_EQ(sockets.size(), 3u);
  send("late after two hops", sockets[0]);  // closed: dropped
  send("on the previous", sockets[1]);
  send("on the current", sockets[2]);
  std::set<std::string> got = {next(), next()};
  EXPECT_EQ(got, (std::set<std::string>{"on the previous", "on the current"}));
  // Nothing else came: the next datagram is the next one sent.
  send("last", sockets[2]);
  EXPECT_EQ(next(), "last");
  (void)(*hop)->Close();
}

}  // namespace
}  // namespace krav::transport::hysteria2
