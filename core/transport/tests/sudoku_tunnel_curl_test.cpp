// The tunnel server on loopback TCP with curl as the client, its requests
// signed with the test's key: authorize, a 1 MiB push and one byte more,
// a fin, and a pull that streams what the tunnel end writes until it
// half-closes.
#include "transport/sudoku/tunnel/server.hpp"

#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>

namespace krav::transport::sudoku::tunnel {
namespace {

using namespace std::chrono_literals;

// Runs one tunnel session end to end and checks it from both sides: the status or body curl
// prints, and the bytes the tunnel end reads or writes. The accept loop gives each connection its
// own task, and a connection that turns into a tunnel has its end stored in a locked list, where
// the test picks it up. The token from the authorize answer ties the later requests to that end,
// so the order matters: authorize, pushes, fin, then the pull.
struct CurlTunnelServer : std::enable_shared_from_this<CurlTunnelServer> {
  std::shared_ptr<net::socket::TcpListener> l = testsupport::ListenLoopback();
  TunnelServerPtr server;
  std::mutex mu;
  std::vector<StreamConnPtr> tunnels;

  // Static, with self passed by value, so the coroutine's frame keeps the server alive across each
  // suspension.
  static awaitable<void> serve(std::shared_ptr<CurlTunnelServer> self, StreamConnPtr c) {
    auto r = co_await self->server->HandleConn(c);
    if (r.outcome == HandleOutcome::Tunnel) {
      // Taken only after the co_await, so the mutex is never held while the coroutine is
      // suspended.
      std::lock_guard lock(self->mu);
      self->tunnels.push_back(r.conn);
    } else if (r.outcome == HandleOutcome::PassThrough) {
      (void)r.conn->Close();
    } else if (r.err) {
      (void)c->Close();
    }
  }
  static awaitable<void> acceptLoop(std::shared_ptr<CurlTunnelServer> self) {
    for (;;) {
      auto c = co_await self->l->Accept();
      if (!c.ok()) co_return;
      Spawn(serve(self, *c), "tunnel serve");
    }
  }
  uint16_t Port() { return l->Addr()->GetAddrPort()->port; }
  // Null until serve has stored entry i, which lets the test poll for it.
  StreamConnPtr Tunnel(size_t i) {
    std::lock_guard lock(mu);
    return i < tunnels.size() ? tunnels[i] : nullptr;
  }
};

// Blocks until curl exits and returns its stdout only; the exit status is dropped. The shell
// parses args, so a URL containing & has to be quoted.
std::string RunCurl(const std::string& args) {
  std::string cmd = "curl -s --max-time 20 " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The token covers mode, method and path, so callers pass the path without its query. The trailing
// space lets further arguments follow.
std::string Signed(std::string_view mode, std::string_view method, std::string_view path) {
  auto a = newTunnelAuth("curl key", 0s);
  return "-H 'Authorization: Bearer " + a->token(mode, method, path, tunnelClock::now()) +
         "' -H 'X-Sudoku-Tunnel: " + std::string(mode) + "' ";
}

// Stops at n bytes or at the first failed read, and returns the count so far.
awaitable<size_t> CurlDrain(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(b);
    if (!r.ok()) break;
    got += *r;
  }
  co_return got;
}

awaitable<Status> CurlFeed(StreamConnPtr c) {
  for (std::string_view piece : {"first ", "second"}) {
    auto r = co_await c->Write(testsupport::Bytes(piece));
    if (!r.ok()) co_return r.error();
  }
  co_return c->CloseWrite();
}

TEST(SudokuTunnelCurl, AuthorizePushPull) {
  auto srv = std::make_shared<CurlTunnelServer>();
  TunnelServerSettings st;
  st.Mode = "stream";
  st.AuthKey = "curl key";
  srv->server = NewTunnelServer(st);
  // Started only once server is set, because serve dereferences it.
  Spawn(CurlTunnelServer::acceptLoop(srv), "tunnel accept");
  const std::string base = "http://127.0.0.1:" + std::to_string(srv->Port());

  auto auth = RunCurl(Signed("stream", "GET", "/session") + base + "/session");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(auth, m, std::regex("token=([A-Za-z0-9_-]{22})"))) << auth;
  const std::string token = m[1];
  // Curl may have its answer before serve has stored the tunnel end.
  ASSERT_TRUE(testsupport::Eventually([&] { return srv->Tunnel(0) != nullptr; }));
  auto tunnel = srv->Tunnel(0);

  testsupport::TempDir dir("sudoku-tunnel-curl");
  for (size_t size : {kMaxUploadBody, kMaxUploadBody + 1}) {
    {
      std::ofstream f(dir / "body", std::ios::binary | std::ios::trunc);
      f << std::string(size, 'z');
    }
    // Started as a task before the push, since RunCurl blocks this thread.
    auto drained = testsupport::Start(CurlDrain(tunnel, kMaxUploadBody));
    // The empty Expect header stops curl from waiting for a 100 Continue before it sends the body.
    auto code = RunCurl("-o /dev/null -w '%{http_code}' " + Signed("stream", "POST", "/api/v1/upload") +
                        "-H 'Expect:' --data-binary @" + (dir / "body").string() + " '" + base + "/api/v1/upload?token=" + token +
                        "'");
    if (size == kMaxUploadBody) {
      EXPECT_EQ(code, "200");
      EXPECT_EQ(testsupport::Get(drained), kMaxUploadBody);
    } else {
      EXPECT_EQ(code, "413");
      // Nothing reached the session: a small push ends the waiting reader.
      auto more = RunCurl("-o /dev/null -w '%{http_code}' " + Signed("stream", "POST", "/api/v1/upload") +
                          "--data-binary x '" + base + "/api/v1/upload?token=" + token + "'");
      EXPECT_EQ(more, "200");
      // fin: the tunnel end reads the end of the stream after that byte.
      auto fin = RunCurl("-o /dev/null -w '%{http_code}' -X POST " + Signed("stream", "POST", "/api/v1/upload") +
                         "'" + base + "/api/v1/upload?token=" + token + "&fin=1'");
      EXPECT_EQ(fin, "200");
      // The reader asked for kMaxUploadBody bytes but ends with 1, the "x"; any byte let through
      // from the refused body would raise the count.
      EXPECT_EQ(testsupport::Get(drained), 1u);
    }
  }

  // After the fin the tunnel end still writes to pulls; the pull ends once
  // it half-closes too.
  auto fed = testsupport::Start(CurlFeed(tunnel));
  auto pulled = RunCurl("-N " + Signed("stream", "GET", "/stream") + "'" + base + "/stream?token=" + token + "'");
  EXPECT_TRUE(testsupport::Get(fed).ok());
  EXPECT_EQ(pulled, "first second");
  (void)srv->l->Close();
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel
