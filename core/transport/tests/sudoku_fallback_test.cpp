// Refusals of the Sudoku server that hand the peer's bytes to a fallback:
// a test server runs the handshake (1 s time-out) and, on a suspicious
// failure, writes the recorded bytes to a raw catcher or to nginx and then
// relays. Checked: the fallback sees exactly what the peer sent.
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/handshake.hpp"

#include "sudoku_conns.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"
#include "testing/recording_conn.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>

namespace krav::transport::sudoku {
namespace {

using testsupport::Await;

// Runs the server handshake on loopback connections and follows what happens to peers it refuses.
// FallbackServer accepts and sorts each outcome into a session, a suspicious refusal or a plain
// one; only the suspicious kind is dialled through to the fallback, which gets the consumed bytes
// first and the live stream after them. Catcher or nginx stands at the far end, while SendRaw or
// curl plays the peer. The end of a stream travels by half-close along the whole chain, and the
// tests rely on that to know when everything has arrived.
constexpr std::string_view kKey = "fallback key";

// Copies one direction until a read or write fails, then half-closes the target so that its reader
// sees the end while the other direction keeps running. If the half-close fails, the target is
// closed altogether.
awaitable<void> Pipe(StreamConnPtr from, StreamConnPtr to) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto n = co_await from->Read(b);
    if (!n.ok()) break;
    if (!(co_await to->Write(std::span<const uint8_t>(b.data(), *n))).ok()) break;
  }
  if (to->CloseWrite()) (void)to->Close();
}

// The accept loop holds a reference to its server, so dropping the test's pointer does not stop
// it. Closing the listener makes Accept fail, which ends the loop, also when an assertion leaves
// the test early.
struct StopAtEnd {
  std::shared_ptr<net::socket::TcpListener> l;
  ~StopAtEnd() { (void)l->Close(); }
};

// Its tasks hold the server, so it outlives them.
struct FallbackServer : std::enable_shared_from_this<FallbackServer> {
  std::shared_ptr<net::socket::TcpListener> l = testsupport::ListenLoopback();
  ProtocolConfig cfg;
  WallClock clock;
  // One protector serves all connections of a server; a hello can be recognized as a replay only
  // because the earlier one was recorded here.
  handshakeReplayProtector replay;
  AddrPort fallback;
  // Guards suspicious, plain and sessions, which the serving tasks write while the test reads.
  std::mutex mu;
  std::vector<std::string> suspicious, plain;
  int sessions = 0;

  // Static with the pointer taken by value: the coroutine frame then owns a reference across its
  // suspensions.
  static awaitable<void> serve(std::shared_ptr<FallbackServer> self, StreamConnPtr raw) {
    auto hs = co_await ServerHandshake(raw, &self->cfg, self->clock, &self->replay);
    if (hs.ok()) {
      {
        // The inner block releases the mutex before the next co_await, so it is never held while
        // the coroutine is suspended.
        std::lock_guard lock(self->mu);
        ++self->sessions;
      }
      (void)co_await ReadServerSession(hs.conn, &hs.meta);
      (void)hs.conn->Close();
      co_return;
    }
    {
      std::lock_guard lock(self->mu);
      (hs.suspicious ? self->suspicious : self->plain).push_back(hs.err.Message());
    }
    // A plain failure is not the peer's doing, so the connection is just closed and no fallback is
    // dialled.
    if (!hs.suspicious) {
      (void)raw->Close();
      co_return;
    }
    auto fb = co_await net::socket::TcpConn::Connect(self->fallback);
    if (!fb.ok()) co_return;
    // What the handshake already took from the socket must go out before the relay starts. Rest()
    // then supplies what follows, so the fallback sees one stream in the original order.
    auto bytes = hs.suspicious->Conn->GetBufferedAndRecorded();
    if ((co_await (*fb)->Write(bytes)).ok()) {
      StreamConnPtr rest = hs.suspicious->Conn->Rest();
      // The answer runs in its own task, because the fallback may reply before the peer has
      // finished sending. This coroutine carries the upward direction.
      SpawnOn(co_await asio::this_coro::executor, Pipe(*fb, raw), "fallback down");
      co_await Pipe(rest, *fb);
    }
  }
  static awaitable<void> acceptLoop(std::shared_ptr<FallbackServer> self) {
    for (;;) {
      auto c = co_await self->l->Accept();
      if (!c.ok()) co_return;
      Spawn(serve(self, *c), "fallback serve");
    }
  }
  void Start() { Spawn(acceptLoop(shared_from_this()), "fallback accept"); }
  AddrPort Addr() { return *l->Addr()->GetAddrPort(); }
  std::vector<std::string> Suspicious() {
    std::lock_guard lock(mu);
    return suspicious;
  }
};

// Takes one connection and everything it carries until its end.
struct Catcher {
  std::shared_ptr<net::socket::TcpListener> l = testsupport::ListenLoopback();
  std::future<std::string> got;
  // Accepts just once and takes the listener by value, so the coroutine does not depend on the
  // Catcher object. A failed accept yields a text that matches no expected bytes.
  static awaitable<std::string> Catch(std::shared_ptr<net::socket::TcpListener> l) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return std::string("accept failed");
    (void)(*c)->SetReadDeadline(Clock::now() + testsupport::kWait);
    co_return co_await testsupport::ReadAll(*c);
  }
  // Accepting starts at construction, before the server can dial this address.
  Catcher() { got = testsupport::Start(Catch(l)); }
  AddrPort Addr() { return *l->Addr()->GetAddrPort(); }
};

// Sends bytes, half-closes, and waits for the end of the answer.
awaitable<std::string> SendRaw(AddrPort to, std::vector<uint8_t> bytes) {
  auto c = co_await net::socket::TcpConn::Connect(to);
  if (!c.ok()) co_return std::string();
  (void)(*c)->SetReadDeadline(Clock::now() + testsupport::kWait);
  (void)co_await (*c)->Write(bytes);
  (void)(*c)->CloseWrite();
  // The earlier half-close lets the relay reach its end and the catcher finish; this read then
  // returns once the server side closes or the deadline passes.
  co_return co_await testsupport::ReadAll(*c);
}

// What a client writes before it waits for the server hello.
awaitable<std::vector<uint8_t>> ClientBytes(ProtocolConfig cfg) {
  // The handshake's result is dropped, as only the bytes it wrote are wanted.
  auto rec = std::make_shared<testsupport::RecordingConn>();
  (void)co_await ClientHandshake(rec, &cfg);
  co_return rec->All();
}

std::vector<TablePtr> ThreeAscii() {
  std::vector<TablePtr> out;
  // Each table gets its own key, the shared one plus a, b or c, so the server has three different
  // candidates to tell apart.
  for (char c : std::string("abc")) out.push_back(*NewTableWithCustom(std::string(kKey) + c, "prefer_ascii", ""));
  return out;
}

ProtocolConfig Config(std::vector<TablePtr> tables, bool mask) {
  ProtocolConfig cfg = DefaultConfig();
  cfg.Key = std::string(kKey);
  cfg.Tables = std::move(tables);
  cfg.DisableHTTPMask = !mask;
  cfg.ServerAddress = "example.com:80";
  // Shorter than the default of 5, so a peer that never completes a hello is refused quickly.
  cfg.HandshakeTimeoutSeconds = 1;
  return cfg;
}

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(SudokuFallback, SuspiciousPeersReachTheCatcherUnchanged) {
  auto one = std::vector<TablePtr>{*NewTableWithCustom(kKey, "prefer_entropy", "")};
  auto three = ThreeAscii();
  std::vector<uint8_t> noise(1000);
  RAND_bytes(noise.data(), int(noise.size()));
  noise[0] = 'Z';  // never the start of an HTTP request
  // A byte that is padding in all three tables.
  uint8_t pad = 0;
  // Takes the first byte of table 0's pool that the other pools hold too. Zero serves as "none
  // found", and the assertion after the loop stops the test then.
  for (uint8_t p : three[0]->PaddingPool) {
    bool all = true;
    for (const auto& t : three) all = all && std::count(t->PaddingPool.begin(), t->PaddingPool.end(), p);
    if (all) {
      pad = p;
      break;
    }
  }
  ASSERT_NE(pad, 0);
  auto skewed = Await(ClientBytes(Config(one, true)));
  ASSERT_GT(skewed.size(), 100u);

  struct Case {
    std::string name;
    std::vector<TablePtr> tables;
    // Seconds added to the server's clock. The hello is stamped with real time, so 61 makes it
    // look 61 s old.
    int clockSkew;
    std::vector<uint8_t> bytes;
    // Empty means that the text is not checked; the refusal must still be recorded as suspicious.
    std::string err;
  } cases[] = {
      {"random bytes", one, 0, noise, ""},
      {"hello 61 s off", one, 61, skewed, "time skew/replay"},
      {"noise against 3 tables", three, 0, noise, "handshake table selection failed"},
      {"padding in all 3", three, 0, std::vector<uint8_t>(64 << 10, pad), "handshake probe exceeded 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = std::make_shared<FallbackServer>();
    StopAtEnd stop{srv->l};
    srv->cfg = Config(c.tables, true);
    if (c.clockSkew)
      srv->clock = [skew = c.clockSkew] { return std::chrono::system_clock::now() + std::chrono::seconds(skew); };
    Catcher catcher;
    srv->fallback = catcher.Addr();
    srv->Start();
    (void)Await(SendRaw(srv->Addr(), c.bytes));
    EXPECT_EQ(testsupport::Get(catcher.got), Str(c.bytes));
    // No polling needed: serve records the refusal before it dials the fallback, so the entry
    // exists once the catcher has its bytes.
    auto s = srv->Suspicious();
    ASSERT_EQ(s.size(), 1u);
    if (!c.err.empty()) EXPECT_EQ(s[0], c.err);
  }
}

// The identical hello is sent twice to one server. The first opens a session and must not touch
// the fallback, since the catcher takes a single connection; the second is refused and has to
// arrive there whole.
TEST(SudokuFallback, ReplayedHello) {
  auto one = std::vector<TablePtr>{*NewTableWithCustom(kKey, "prefer_ascii", "")};
  auto hello = Await(ClientBytes(Config(one, false)));
  auto srv = std::make_shared<FallbackServer>();
  StopAtEnd stop{srv->l};
  srv->cfg = Config(one, false);
  Catcher catcher;
  srv->fallback = catcher.Addr();
  srv->Start();
  (void)Await(SendRaw(srv->Addr(), hello));  // accepted; no session message follows
  (void)Await(SendRaw(srv->Addr(), hello));
  EXPECT_EQ(testsupport::Get(catcher.got), Str(hello));
  ASSERT_EQ(srv->Suspicious(), std::vector<std::string>{"replay"});
  EXPECT_EQ(srv->sessions, 1);
}

TEST(SudokuFallback, InvalidConfigIsPlain) {
  auto srv = std::make_shared<FallbackServer>();
  StopAtEnd stop{srv->l};
  // No tables at all, so the handshake fails on the server's own configuration whatever the peer
  // sends. No fallback address is set because none may be dialled.
  srv->cfg = Config({}, true);
  srv->Start();
  (void)Await(SendRaw(srv->Addr(), {'x'}));
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(srv->mu);
    return !srv->plain.empty();
  }));
  // The poll's lock was released when its lambda returned, so the lists are locked again for
  // reading.
  std::lock_guard lock(srv->mu);
  EXPECT_EQ(srv->plain[0], "invalid config: table cannot be nil (or provide tables)");
  EXPECT_TRUE(srv->suspicious.empty());
}

TEST(SudokuFallback, CurlReachesNginx) {
  testsupport::TempDir dir("sudoku-fallback");
  testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.Start(dir / "nginx"));
  nginx.Serve("page.txt", "the page behind the sudoku server\n");
  auto srv = std::make_shared<FallbackServer>();
  StopAtEnd stop{srv->l};
  srv->cfg = Config({*NewTableWithCustom(kKey, "prefer_entropy", "")}, true);
  srv->fallback = AddrPort{IpAddr::V4(127, 0, 0, 1), nginx.Port()};
  srv->Start();
  // curl is pointed at the Sudoku server's port and not at nginx's, so the page can only come back
  // through the fallback relay.
  std::string cmd = fmt::format("curl -s --max-time 20 http://127.0.0.1:{}/page.txt", srv->Addr().port);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out, "the page behind the sudoku server\n");
  auto s = srv->Suspicious();
  ASSERT_EQ(s.size(), 1u);
  // Only the prefix is compared; the rest carries the underlying read error.
  EXPECT_TRUE(s[0].starts_with("handshake read failed: ")) << s[0];
  // nginx writes its log line after the answer went out: poll for it.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return nginx.AccessLog().find("GET /page.txt HTTP/1.1\" 200") != std::string::npos; }))
      << nginx.AccessLog();
}

}  // namespace
}  // namespace krav::transport::sudoku
