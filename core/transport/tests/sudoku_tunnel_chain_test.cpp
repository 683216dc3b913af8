// A Sudoku session through every tunnel mode, with and without the early
// handshake: the client dials with DialHTTPMaskTunnel (the full handshake
// as its upgrade step), the server runs the binding's WrapConn, the server
// handshake and the session message, then echoes. Also the early
// handshake's own cases and the binding's settings.
#include "transport/sudoku/early.hpp"
#include "transport/sudoku/tunnel_binding.hpp"

#include "net/conn/io.hpp"
#include "sudoku_conns.hpp"
#include "sudoku_tunnel_chain.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/handshake.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace krav::transport::sudoku {
namespace {

using namespace std::chrono_literals;
using namespace chain_testing;

TEST(SudokuTunnelChain, EveryModeWithAndWithoutEarlyHandshake) {
  for (std::string root : {"", "/chain"}) {
    for (std::string mode : {"stream", "poll", "auto", "ws"}) {
      ChainServer srv(ChainConfig("auto", root));
      for (bool early : {true, false}) {
        SCOPED_TRACE(mode + (early ? " early" : " full") + " root " + root);
        auto run = testsupport::Start(ChainEcho(srv.Address(), ChainConfig(mode, root), early, 2 << 20, 5));
        EXPECT_TRUE(testsupport::Get(run, std::chrono::seconds(120)));
      }
      // The early dial shows no hello exchange of its own on the tunnel.
      EXPECT_EQ(srv.early->load(), 1);
      EXPECT_EQ(srv.full->load(), 1);
    }
  }
}

TEST(SudokuTunnelChain, HundredSessions) {
  ChainServer srv(ChainConfig("auto"));
  std::vector<std::future<bool>> runs;
  for (uint32_t i = 0; i < 100; ++i)
    runs.push_back(testsupport::Start(ChainEcho(srv.Address(), ChainConfig(i % 2 ? "poll" : "stream"), true, 4096, i)));
  int ok = 0;
  for (auto& f : runs) ok += testsupport::Get(f, std::chrono::seconds(60));
  EXPECT_EQ(ok, 100);
}

TEST(SudokuTunnelChain, EarlyHandshakeCases) {
  auto cfg = ChainConfig("stream");
  auto serverCodec = newHTTPMaskEarlyCodecConfig(cfg, ServerAEADSeed(cfg.Key));
  auto clientCodec = newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(cfg.Key));
  auto user = kipUserHashFromKey(cfg.Key);
  handshakeReplayProtector replay;
  ReplayAllowFunc allow = [&replay](const std::string& u, const KIPNonce& n) {
    return replay.allow(u, n, std::chrono::system_clock::now());
  };
  auto client = NewEarlyClientState(clientCodec, cfg.Table, 0, false, user, KIPFeatAll);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_FALSE((*client)->Ready());
  auto notYet = (*client)->WrapConn(tunnel::newHalfPipe().first);
  ASSERT_FALSE(notYet.ok());
  EXPECT_EQ(notYet.error().Message(), "early handshake not completed");

  // A second table first: the payload is found under the client's.
  auto other = *NewTableWithCustom("another key", "prefer_entropy", "");
  auto server = ProcessEarlyClientPayload(serverCodec, allow, {other, cfg.Table}, (*client)->RequestPayload);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  EXPECT_EQ((*server)->UserHash, userHashHex(user));
  auto again = ProcessEarlyClientPayload(serverCodec, allow, {cfg.Table}, (*client)->RequestPayload);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "replay detected");
  auto stale = ProcessEarlyClientPayload(serverCodec, nullptr, {cfg.Table}, (*client)->RequestPayload, unixNow() + 61);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "time skew/replay");
  EXPECT_EQ(ProcessEarlyClientPayload(serverCodec, nullptr, {cfg.Table}, {}).error().Message(), "empty early payload");

  // The client's own bytes as the answer do not open under the server's
  // keys; the state stays unready. The real answer completes it.
  auto wrong = (*client)->ProcessResponse((*client)->RequestPayload);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Message().starts_with("read early server hello failed: ")) << wrong.error().Message();
  EXPECT_FALSE((*client)->Ready());
  ASSERT_TRUE((*client)->ProcessResponse((*server)->ResponsePayload).ok());
  EXPECT_TRUE((*client)->Ready());
}

// A server without the early hook answers the authorize without "ed=": the
// client's early handshake stays unready and its upgrade step runs the
// full handshake on the tunnel.
TEST(SudokuTunnelChain, AnswerWithoutEarlyDataUsesTheUpgrade) {
  auto cfg = std::make_shared<ProtocolConfig>(ChainConfig("stream"));
  tunnel::TunnelServerSettings st;
  st.Mode = "stream";
  st.AuthKey = ServerAEADSeed(cfg->Key);
  ChainServer srv(std::make_shared<HTTPMaskTunnelServer>(cfg, tunnel::NewTunnelServer(st)));
  auto run = testsupport::Start(ChainEcho(srv.Address(), *cfg, true, 100000, 3));
  EXPECT_TRUE(testsupport::Get(run, std::chrono::seconds(60)));
  EXPECT_EQ(srv.early->load(), 0);
  EXPECT_EQ(srv.full->load(), 1);
}

awaitable<WrapResult> ChainWrap(std::shared_ptr<HTTPMaskTunnelServer> b, StreamConnPtr c) {
  co_return co_await b->WrapConn(std::move(c));
}

// A tunnel stream is handshaken with the mask off and at least 15 s.
TEST(SudokuTunnelChain, TunnelHandshakeSettings) {
  for (auto [configured, used] : {std::pair{5, 15}, std::pair{20, 20}, std::pair{0, 15}}) {
    auto cfg = ChainConfig("stream");
    cfg.HandshakeTimeoutSeconds = configured;
    auto b = NewHTTPMaskTunnelServer(std::make_shared<ProtocolConfig>(cfg));
    auto a = tunnel::newTunnelAuth(ServerAEADSeed(cfg.Key), 0s);
    std::string req = "GET /session HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " +
                      a->token("stream", "GET", "/session", tunnel::tunnelClock::now()) + "\r\n\r\n";
    auto conn = std::make_shared<testing::ChunkConn>(std::vector<uint8_t>(req.begin(), req.end()));
    auto w = testsupport::Await(ChainWrap(b, conn));
    ASSERT_FALSE(w.handled) << configured;
    ASSERT_TRUE(w.cfg.has_value());
    EXPECT_TRUE(w.cfg->DisableHTTPMask);
    EXPECT_EQ(w.cfg->HandshakeTimeoutSeconds, used);
    (void)w.conn->Close();
  }
  // Not a tunnel request: the listener's own settings, the bytes replayed.
  auto cfg = ChainConfig("stream");
  auto b = NewHTTPMaskTunnelServer(std::make_shared<ProtocolConfig>(cfg));
  auto conn = std::make_shared<testing::ChunkConn>(std::vector<uint8_t>{0x16, 3, 1, 0, 5});
  auto w = testsupport::Await(ChainWrap(b, conn));
  ASSERT_FALSE(w.handled);
  EXPECT_FALSE(w.cfg->DisableHTTPMask);
}

TEST(SudokuTunnelChain, BindingSettings) {
  for (auto [mode, disabled, tunnels] : {std::tuple{"legacy", false, false}, std::tuple{"stream", true, false},
                                         std::tuple{" POLL ", false, true}, std::tuple{"ws", false, true}}) {
    auto cfg = ChainConfig(mode);
    cfg.DisableHTTPMask = disabled;
    EXPECT_EQ(NewHTTPMaskTunnelServer(std::make_shared<ProtocolConfig>(cfg))->Server() != nullptr, tunnels) << mode;
  }
  auto cfg = ChainConfig("legacy");
  auto r = testsupport::Await(
      DialHTTPMaskTunnel(Context::Background(), "127.0.0.1:1", &cfg, tunnel::tunnel_testing::ClientTcpDial(), nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http-mask-mode=\"legacy\" does not use http tunnel");
}

}  // namespace
}  // namespace krav::transport::sudoku
