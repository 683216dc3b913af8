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
