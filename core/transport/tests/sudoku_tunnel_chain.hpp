// Test support for whole Sudoku sessions through the tunnels: a server
// that runs the binding, the server handshake and the session message and
// then echoes (counting early and full handshakes), and the client's dial
// with an echo of patterned bytes.
#pragma once

#include "transport/sudoku/tunnel_binding.hpp"

#include "sudoku_tunnel_clients.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/handshake.hpp"

#include <atomic>

namespace krav::transport::sudoku::chain_testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kChainKey = "the chain test's key";

inline ProtocolConfig ChainConfig(std::string mode, std::string root = "") {
  ProtocolConfig cfg = DefaultConfig();
  cfg.Key = std::string(kChainKey);
  // Client and server build their tables from the same key, and the sessions depend on that match.
  cfg.Table = *NewTableWithCustom(kChainKey, "prefer_entropy", "");
  cfg.HTTPMaskMode = std::move(mode);
  cfg.HTTPMaskPathRoot = std::move(root);
  // ChainEcho dials the address it is given, so this name is not what the loopback connection goes
  // to.
  cfg.ServerAddress = "example.com:443";
  return cfg;
}

struct ChainServer {
  std::shared_ptr<net::socket::TcpListener> l = testsupport::ListenLoopback();
  std::shared_ptr<HTTPMaskTunnelServer> binding;
  // The counters are shared pointers because the spawned tasks hold them too and may still run
  // after the struct is gone.
  std::shared_ptr<std::atomic<int>> early = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> full = std::make_shared<std::atomic<int>>(0);

  static awaitable<void> echo(StreamConnPtr c) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r.ok()) break;
      auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
      if (!w.ok()) break;
    }
    (void)c->Close();
  }
  static awaitable<void> serve(std::shared_ptr<HTTPMaskTunnelServer> b, std::shared_ptr<std::atomic<int>> early,
                               std::shared_ptr<std::atomic<int>> full, StreamConnPtr c) {
    auto w = co_await b->WrapConn(c);
    // The binding has dealt with this connection itself, so there is no session to run on it; it
    // is closed here only when an error came back.
    if (w.handled) {
      if (w.err) (void)c->Close();
      co_return;
    }
    ProtocolConfig cfg = *w.cfg;
    // Read from the wrapped conn ahead of the handshake; it decides which counter the session goes
    // to.
    const bool wasEarly = tunnel::EarlyHandshakeUserHash(w.conn).second;
    auto hs = co_await ServerHandshake(w.conn, &cfg);
    if (!hs.ok()) {
      (void)w.conn->Close();
      co_return;
    }
    // Counted once the handshake succeeds, before the session message is read, so a session that
    // fails later is still in the count.
    ++*(wasEarly ? early : full);
    auto s = co_await ReadServerSession(hs.conn, &hs.meta);
    if (!s.ok()) {
      (void)hs.conn->Close();
      co_return;
    }
    co_await echo(s->Conn);
  }
  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<HTTPMaskTunnelServer> b,
                                    std::shared_ptr<std::atomic<int>> early, std::shared_ptr<std::atomic<int>> full) {
    for (;;) {
      auto c = co_await l->Accept();
      // A failed Accept ends the loop, which is how the destructor's Close stops this task.
      if (!c.ok()) co_return;
      Spawn(serve(b, early, full, *c), "chain serve");
    }
  }
  explicit ChainServer(const ProtocolConfig& cfg) : ChainServer(NewHTTPMaskTunnelServer(std::make_shared<ProtocolConfig>(cfg))) {}
  explicit ChainServer(std::shared_ptr<HTTPMaskTunnelServer> b) : binding(std::move(b)) {
    // The task gets its own references and not this object, so it does not depend on the struct's
    // lifetime.
    Spawn(acceptLoop(l, binding, early, full), "chain accept");
  }
  ~ChainServer() { (void)l->Close(); }
  std::string Address() { return "127.0.0.1:" + std::to_string(l->Addr()->GetAddrPort()->port); }
};

inline awaitable<Result<StreamConnPtr>> ChainUpgrade(StreamConnPtr c, ProtocolConfig cfg) {
  // The tunnel already supplies the HTTP layer, so the handshake inside it runs without the mask.
  // The config is a copy, and the pointer to it stays valid for as long as this coroutine's frame.
  cfg.DisableHTTPMask = true;
  auto rc = co_await ClientHandshake(c, &cfg);
  if (!rc.ok()) co_return rc.error();
  co_return StreamConnPtr(*rc);
}

// One session: dial, the session message, size bytes echoed.
inline awaitable<bool> ChainEcho(std::string address, ProtocolConfig cfg, bool early, size_t size, uint32_t seed) {
  // With early set, this step goes along with the dial and does the full handshake if the early
  // one was not completed. Without it the dial returns a bare tunnel, and the handshake is run
  // below.
  tunnel::AsyncConnStep upgrade;
  if (early) upgrade = [cfg](StreamConnPtr c) { return ChainUpgrade(std::move(c), cfg); };
  auto op = DialHTTPMaskTunnel(Context::Background(), address, &cfg, tunnel::tunnel_testing::ClientTcpDial(), upgrade);
  auto c = co_await std::move(op);
  if (!c) co_return false;
  StreamConnPtr conn = *c;
  if (!early) {
    auto hs = co_await ChainUpgrade(conn, cfg);
    if (!hs) co_return false;
    conn = *hs;
  }
  auto target = *EncodeAddress("10.0.0.1:80");
  // The server reads this message before it starts to echo, so it has to go ahead of the data.
  // Nothing connects to the target, as the server only echoes.
  if (!(co_await WriteKIPMessage(conn.get(), KIPTypeOpenTCP, target)).ok()) co_return false;
  auto data = tunnel::tunnel_testing::ClientPattern(size, seed);
  // Reading starts before writing: the server stops reading while its own writes are blocked, so a
  // large echo with nobody reading could leave both sides waiting.
  auto reader = testsupport::Start(tunnel::tunnel_testing::ClientReadN(conn, size));
  auto st = co_await tunnel::tunnel_testing::ClientWriteAll(conn, &data);
  while (reader.wait_for(0s) != std::future_status::ready) co_await Sleep(5ms);
  // The reader has finished by now, so get() does not block; waiting in short sleeps above leaves
  // the executor free to run it.
  bool same = st.ok() && reader.get() == data;
  (void)conn->Close();
  co_return same;
}

}  // namespace krav::transport::sudoku::chain_testing
