// The engine end to end over loopback QUIC, our client against our server
// half: authentication both ways, TCP to an echo server, UDP with and
// without fragments, the rate exchange picking Brutal or the BBR hook, and
// what a prober without the password sees.
#include "hysteria2_fixture.hpp"

#include "testing/echo.hpp"
#include "transport/quic/h3.hpp"

#include <gtest/gtest.h>

namespace krav::transport::hysteria2 {
namespace {

using testsupport::Await;
using testing::Peer;

// Runs a real client against the fixture's Peer and checks both what the tunnel carries and what
// the two ends report about it. A dial brings up the QUIC connection and authenticates before the
// target is reached, so the server's counters and LastAuth can be read once DialTCP returns.
// Targets are local echo servers, so the data sent is also the data expected back. Peer comes
// before the client in each test, because the client needs its port and its certificate authority.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  // The value wraps at 256: with seed 2, bytes 0, 1 and 36 are 2, 9 and 254, and byte 37 is 5. A
  // new seed changes every byte, so data from another round cannot pass for this one.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
  return b;
}

// Appends whole reads, so the result can be longer than n. Callers compare the full vector, and
// surplus bytes then show as a mismatch. An error before n bytes drops what was collected.
awaitable<Result<std::vector<uint8_t>>> ReadN(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < n) {
    auto r = co_await c->Read(buf);
    if (!r.ok()) co_return r.error();
    out.insert(out.end(), buf.begin(), buf.begin() + long(*r));
  }
  co_return out;
}

TEST(Hysteria2Engine, TcpThroughTheServer) {
  testsupport::TcpEcho echo;
  Peer peer;
  auto client = *Client::New(peer.Client("correct horse"));
  for (int round = 0; round < 3; ++round) {
    auto c = Await(client->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(echo.port)));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto data = Pattern(300000, uint8_t(round));
    ASSERT_TRUE(Await((*c)->Write(data)).ok());
    auto back = Await(ReadN(*c, data.size()));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, data);
    (void)(*c)->Close();
  }
  EXPECT_EQ(peer.server->Authenticated(), 1);  // one connection carries them all

  // a target that refuses: the server's message comes back
  auto refused = Await(client->DialTCP(Context::Background(), "127.0.0.1:1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("the server refused 127.0.0.1:1"), std::string::npos)
      << refused.error().Message();
}

TEST(Hysteria2Engine, WrongPasswordFailsAndProbersSee404) {
  Peer peer;
  auto client = *Client::New(peer.Client("wrong"));
  // Authentication fails before the target matters, so it makes no difference whether something
  // listens on port 9.
  auto c = Await(client->DialTCP(Context::Background(), "127.0.0.1:9"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "hysteria2 auth: authentication failed, status code: 404");
  EXPECT_EQ(peer.server->Refused(), 1);
  EXPECT_EQ(peer.server->Authenticated(), 0);

  // A plain HTTP/3 client: any page is "not found", /auth too.
  auto opts = peer.Client("");
  // Calling the Dial hook directly gives a bare QUIC connection, without the authentication that
  // Client would run on it.
  auto conn = Await(opts.Dial(Context::Background(), ClientQuicConfig(0, 0, 0, 0)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto h3 = *quic::H3Conn::Client(*conn);
  for (std::string path : {"/", "/auth", "/index.html"}) {
    quic::H3Headers h = {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    auto o = Await(h3->Request(Context::Background(), h, 4096));
    ASSERT_FALSE(o.requestErr) << o.requestErr.Message();
    EXPECT_EQ(o.response.Status, 404) << path;
    EXPECT_EQ(std::string(o.response.Body.begin(), o.response.Body.end()), "404 page not found\n");
    for (auto& [n, v] : o.response.Headers) EXPECT_EQ(n.find("hysteria"), std::string::npos) << n;
  }
  // and a proxy stream before any 233 is reset
  auto s = Await((*conn)->OpenStream(Context::Background()));
  ASSERT_TRUE(s.ok());
  // The write need only be accepted on our side. The refusal is seen by the read below.
  ASSERT_TRUE(Await((*s)->Write(EncodeTcpRequest("127.0.0.1:9", {}))).ok());
  std::vector<uint8_t> b(16);
  EXPECT_FALSE(Await((*s)->Read(b)).ok());
}

TEST(Hysteria2Engine, RatesPickTheSender) {
  // A zero on either side leaves no rate to hold to and the BBR hook is expected. With both set,
  // the lower one wins: 5'000'000 from the server against 10'000'000 of ours gives 5'000'000.
  struct Case {
    const char* name;
    uint64_t serverRx, clientUp;
    bool bbr;
    uint64_t brutal;
  } cases[] = {
      {"server auto", 0, 10'000'000, true, 0},
      {"no rate of ours", 50'000'000, 0, true, 0},
      {"server's is lower", 5'000'000, 10'000'000, false, 5'000'000},
      {"ours is lower", 50'000'000, 10'000'000, false, 10'000'000},
  };
  for (const auto& c : cases) {
    auto o = testing::PeerOptions();
    o.RecvBps = c.serverRx;
    Peer peer(o);
    auto opts = peer.Client("battery staple");
    opts.SendBps = c.clientUp;
    // Declared before the client whose options hold a reference to it, so it is destroyed after
    // the client. Being atomic, it also counts correctly if the hook runs on another thread.
    std::atomic<int> bbr{0};
    opts.UseBBR = [&bbr](const quic::ConnPtr&) { ++bbr; };
    auto client = *Client::New(opts);
    testsupport::TcpEcho echo;
    auto conn = Await(client->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(echo.port)));
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().Message();
    EXPECT_EQ(bbr.load(), c.bbr ? 1 : 0) << c.name;
    EXPECT_EQ(client->LastAuth().BrutalRate, c.brutal) << c.name;
    // ServerAuto follows the server's rate alone: "no rate of ours" also ends in BBR, yet the flag
    // stays false there.
    EXPECT_EQ(client->LastAuth().ServerAuto, c.serverRx == 0) << c.name;
  }
}

TEST(Hysteria2Engine, UdpWithFragments) {
  testsupport::UdpEcho echo;
  Peer peer;
  auto client = *Client::New(peer.Client("correct horse"));
  auto s = Await(client->ListenUDP(Context::Background()));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string to = "127.0.0.1:" + std::to_string(echo.port);
  // 3000 and 9000 bytes are more than an ordinary 1500-byte packet holds, so they exercise
  // splitting and reassembly.
  for (size_t n : {1u, 1000u, 3000u, 9000u}) {
    auto data = Pattern(n, uint8_t(n));
    // datagrams may be lost: send until one comes back
    for (int tries = 0; tries < 50; ++tries) {
      ASSERT_FALSE((*s)->Send(data, to)) << n;
      // Each try waits at most 200 ms, so fifty tries hold one size to about ten seconds.
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
      auto p = Await((*s)->Receive(ctx));
      cancel(Error{});
      if (!p.ok()) continue;
      EXPECT_EQ(p->Data, data) << n;
      EXPECT_EQ(p->Address, to);
      break;
    }
  }
}

}  // namespace
}  // namespace krav::transport::hysteria2
