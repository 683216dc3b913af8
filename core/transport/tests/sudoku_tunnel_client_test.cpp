// The tunnel client against the tunnel server on loopback TCP (a byte-exact
// echo through the stream, poll and auto modes, with and without a path
// root, and 100 tunnels at once), and against scripted HTTP servers for the
// authorize retries and the push batching.
#include "transport/sudoku/tunnel/client.hpp"
#include "transport/sudoku/tunnel/server.hpp"

#include "net/socket/tcp_conn.hpp"
#include "sudoku_tunnel_clients.hpp"
#include "testing/async.hpp"
#include "testing/raw_http.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>

namespace krav::transport::sudoku::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace tunnel_testing;

// A tunnel server whose tunnel ends echo.
struct EchoTunnelServer {
  std::shared_ptr<net::socket::TcpListener> l = testsupport::ListenLoopback();
  TunnelServerPtr server;

  // Ends with CloseWrite and not Close, so only the sending side is shut after the last echoed
  // bytes.
  static awaitable<void> echo(StreamConnPtr c) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r.ok()) break;
      auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
      if (!w.ok()) break;
    }
    (void)c->CloseWrite();
  }
  static awaitable<void> serve(TunnelServerPtr s, StreamConnPtr c) {
    // Three results need work here: a tunnel is echoed, a conn handed back with another outcome is
    // closed, and an error without a conn closes the accepted one. When there is neither conn nor
    // error, nothing is left to do.
    auto r = co_await s->HandleConn(c);
    if (r.outcome == HandleOutcome::Tunnel) co_await echo(r.conn);
    else if (r.conn) (void)r.conn->Close();
    else if (r.err) (void)c->Close();
  }
  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, TunnelServerPtr s) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      Spawn(serve(s, *c), "tunnel serve");
    }
  }
  explicit EchoTunnelServer(std::string root) {
    TunnelServerSettings st;
    // One server in auto mode takes the stream, poll, auto and ws clients, so the tests vary the
    // client's mode alone.
    st.Mode = "auto";
    st.PathRoot = std::move(root);
    // Has to equal the key in ClientOptions, or the authorize request is refused as in
    // WrongKeyAndLegacy.
    st.AuthKey = "client key";
    server = NewTunnelServer(st);
    // The loop holds the listener and the server by shared pointer and ends when the destructor
    // closes the listener.
    Spawn(acceptLoop(l, server), "tunnel accept");
  }
  ~EchoTunnelServer() { (void)l->Close(); }
  std::string Address() { return "127.0.0.1:" + std::to_string(l->Addr()->GetAddrPort()->port); }
};

TunnelDialOptions ClientOptions(std::string mode, std::string root = "") {
  TunnelDialOptions o;
  o.Mode = std::move(mode);
  o.PathRoot = std::move(root);
  o.AuthKey = "client key";
  o.DialContext = ClientTcpDial();
  return o;
}

// The arguments are taken by value so that the coroutine owns them while it is suspended, whatever
// becomes of the caller's temporaries.
awaitable<Result<StreamConnPtr>> ClientDial(std::string address, TunnelDialOptions o) {
  co_return co_await DialTunnel(Context::Background(), std::move(address), std::move(o));
}

TEST(SudokuTunnelClient, EchoThroughEveryMode) {
  for (std::string root : {"", "/root"}) {
    EchoTunnelServer srv(root);
    for (std::string mode : {"stream", "poll", "auto", "ws"}) {
      SCOPED_TRACE(mode + " root " + root);
      // Each run sends 8 << 20 = 8,388,608 bytes. The modes run one after another on the same
      // server, so state left behind by one would show in the next.
      auto run = testsupport::Start(ClientEcho(srv.Address(), ClientOptions(mode, root), size_t(8) << 20, 7));
      EXPECT_TRUE(testsupport::Get(run, std::chrono::seconds(120)));
    }
  }
}

TEST(SudokuTunnelClient, HundredTunnelsAtOnce) {
  EchoTunnelServer srv("");
  for (std::string mode : {"stream", "poll", "ws"}) {
    SCOPED_TRACE(mode);
    std::vector<std::future<bool>> runs;
    // All 100 runs are started before the first is waited for, which is what makes them overlap.
    // The sum below counts the true results, so a failure shows how many tunnels came through.
    for (uint32_t i = 0; i < 100; ++i) runs.push_back(testsupport::Start(ClientEcho(srv.Address(), ClientOptions(mode), 20000, i)));
    int ok = 0;
    for (auto& f : runs) ok += testsupport::Get(f, std::chrono::seconds(60));
    EXPECT_EQ(ok, 100);
  }
}

TEST(SudokuTunnelClient, WrongKeyAndLegacy) {
  EchoTunnelServer srv("");
  auto o = ClientOptions("stream");
  o.AuthKey = "other key";
  auto r = testsupport::Await(ClientDial(srv.Address(), o));
  ASSERT_FALSE(r);
  // A wrong key is answered with a plain 404, the same as for something that does not exist, and
  // not with an authorization error.
  EXPECT_EQ(r.error().Message(), "stream authorize bad status: 404 Not Found (not found)");
  auto legacy = testsupport::Await(ClientDial(srv.Address(), ClientOptions("legacy")));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Message(), "legacy mode does not use http tunnel");
  // A missing dial function is reported as an error of its own before an attempt to connect is
  // made.
  auto noDial = ClientOptions("poll");
  noDial.DialContext = nullptr;
  auto nd = testsupport::Await(ClientDial(srv.Address(), noDial));
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Message(), "httpmask: DialContext is nil");
}

// The length is computed from the body, so the client knows where the answer ends without the
// connection closing: the body "busy" gets Content-Length 4.
std::string ScriptedAnswer(int code, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(SudokuTunnelClient, AuthorizeRetries) {
  struct Case {
    // Answers to successive authorize requests, the first one first.
    std::vector<std::string> answers;
    // How many authorize requests the client may make. 503 is tried three times in all and 502
    // once more before it succeeds, but a 404 or a 200 without a token is final after one.
    int requests;
    std::string err;  // "" for success
  } cases[] = {
      {{ScriptedAnswer(503, "Service Unavailable", "busy "), ScriptedAnswer(503, "Service Unavailable", "busy"),
        ScriptedAnswer(503, "Service Unavailable", "busy")},
       3,
       "stream authorize bad status: 503 Service Unavailable (busy)"},
      {{ScriptedAnswer(404, "Not Found", "not found")}, 1, "stream authorize bad status: 404 Not Found (not found)"},
      {{ScriptedAnswer(502, "Bad Gateway", ""), ScriptedAnswer(200, "OK", "token=abcdefghijklmnopqrstuv")}, 2, ""},
      {{ScriptedAnswer(200, "OK", "nothing here")}, 1, "stream authorize failed: \"nothing here\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::atomic<size_t> at{0};
    testsupport::ScriptedServer s([&](const testsupport::ReceivedRequest& req) {
      // Only authorize requests use up the script, so later tunnel requests do not disturb the
      // count.
      if (!req.head.starts_with("GET /session")) return std::string();
      size_t i = at++;
      return i < c.answers.size() ? c.answers[i] : std::string();
    });
    auto r = testsupport::Await(ClientDial("127.0.0.1:" + std::to_string(s.port), ClientOptions("stream")));
    if (c.err.empty()) {
      // Being authorized is enough for the dial to succeed, although this server has no scripted
      // answer for the stream requests that follow.
      ASSERT_TRUE(r) << r.error().Message();
      (void)(*r)->Close();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
    EXPECT_EQ(int(at.load()), c.requests);
  }
}

TEST(SudokuTunnelClient, DialErrorsThenSuccess) {
  EchoTunnelServer srv("");
  auto o = ClientOptions("stream");
  // Counts each dial, not just the refused ones. It is shared because the dial function is copied
  // into the options, and the copies must see one count.
  auto failing = std::make_shared<std::atomic<int>>(0);
  auto real = ClientTcpDial();
  o.DialContext = [failing, real](ContextPtr ctx, std::string network, std::string address) -> awaitable<Result<StreamConnPtr>> {
    // The first two dials are refused and the third goes through to the real dialer.
    if (++*failing <= 2) co_return ErrConnectionRefused();
    auto op = real(ctx, network, address);
    co_return co_await std::move(op);
  };
  auto r = testsupport::Await(ClientDial(srv.Address(), o));
  ASSERT_TRUE(r) << r.error().Message();
  // A lower bound, since the tunnel may open further connections after the third dial.
  EXPECT_GE(failing->load(), 3);
  (void)(*r)->Close();
}

// The uploads a scripted server receives: each push body, in order.
struct PushRecorder {
  // Guards both vectors, which the server's handler fills while the test reads them.
  std::mutex mu;
  std::vector<std::string> pushes;
  std::vector<std::string> targets;
  // Declared last on purpose: the handler uses the members above, so they must exist before the
  // server starts and outlive it when the struct is destroyed. It also captures this, so the
  // recorder has to stay where it is.
  testsupport::ScriptedServer server{[this](const testsupport::ReceivedRequest& r) -> std::string {
    auto line = r.head.substr(0, r.head.find("\r\n"));
    std::lock_guard l(mu);
    // Each request line is kept, authorize, pull, fin and close included, so that Seen can look
    // for the notices.
    targets.push_back(line);
    if (line.starts_with("GET /session")) return ScriptedAnswer(200, "OK", "token=abcdefghijklmnopqrstuv");
    if (line.starts_with("GET /stream")) return ScriptedAnswer(200, "OK", "");
    // The fin and close notices carry no upload, so they stay out of pushes and Count speaks of
    // data alone.
    if (line.find("fin=1") == std::string::npos && line.find("close=1") == std::string::npos)
      pushes.push_back(r.body);
    return ScriptedAnswer(200, "OK", "");
  }};
  size_t Count() {
    std::lock_guard l(mu);
    return pushes.size();
  }
  bool Saw(std::string_view needle) { return Seen(needle) > 0; }
  // Counts the request lines that contain the text; a line that has it twice still counts once.
  size_t Seen(std::string_view needle) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& t : targets) n += t.find(needle) != std::string::npos;
    return n;
  }
};

// Writes in order and stops at the first failure. Success means that the connection took the
// bytes, not that they have been uploaded, which is why the tests then wait on the server's side.
awaitable<Status> ClientWrites(StreamConnPtr c, std::vector<size_t> sizes) {
  for (size_t n : sizes) {
    std::vector<uint8_t> b(n, 'x');
    auto w = co_await c->Write(b);
    if (!w.ok()) co_return w.error();
  }
  co_return Status();
}

TEST(SudokuTunnelClient, PushBatching) {
  struct Case {
    std::string mode;
    std::vector<size_t> writes;
    // Three writes of 10 bytes are gathered into one upload of 30. A single 600 KiB write goes out
    // whole, yet two of 300 KiB stay apart. For poll, 40,000 bytes are cut into 16,384 + 16,384 +
    // 7,232, and each piece becomes a line of padded base64: 16,384 bytes give 5,462 groups of
    // four, 21,848 characters, and 7,232 give 2,411 groups, 9,644. A newline per line makes 21,849
    // + 21,849 + 9,645 = 53,343.
    std::vector<size_t> uploads;  // body sizes (poll: raw bytes per line listed instead)
  } cases[] = {
      {"stream", {10, 10, 10}, {30}},
      {"stream", {600 * 1024}, {600 * 1024}},
      {"stream", {300 * 1024, 300 * 1024}, {300 * 1024, 300 * 1024}},
      {"poll", {40000}, {21849 + 21849 + 9645}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.writes.front()));
    PushRecorder rec;
    auto conn = testsupport::Await(ClientDial("127.0.0.1:" + std::to_string(rec.server.port), ClientOptions(c.mode)));
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(testsupport::Await(ClientWrites(*conn, c.writes)).ok());
    // The data has to arrive before the write side is closed, so that the batching seen is the
    // connection's own and not forced by the close.
    ASSERT_TRUE(testsupport::Eventually([&] { return rec.Count() >= c.uploads.size(); }));
    (void)(*conn)->CloseWrite();
    // With the fin notice seen the upload side is finished, so the exact count can be checked
    // below.
    ASSERT_TRUE(testsupport::Eventually([&] { return rec.Saw("fin=1"); }));
    std::vector<std::string> pushes;
    {
      std::lock_guard l(rec.mu);
      // Copied under the lock so that the checks below run without holding it.
      pushes = rec.pushes;
    }
    ASSERT_EQ(pushes.size(), c.uploads.size());
    for (size_t i = 0; i < c.uploads.size(); ++i) EXPECT_EQ(pushes[i].size(), c.uploads[i]) << i;
    if (c.mode == "poll") {
      // Lines of 16,384, 16,384 and 7,232 bytes.
      std::vector<size_t> lines;
      // Each step measures up to the newline and then skips it, so the lengths leave it out. The
      // walk counts on a newline after the last line too.
      for (size_t at = 0; at < pushes[0].size();) {
        auto nl = pushes[0].find('\n', at);
        lines.push_back(nl - at);
        at = nl + 1;
      }
      EXPECT_EQ(lines, (std::vector<size_t>{21848, 21848, 9644}));
    }
    (void)(*conn)->Close();
    ASSERT_TRUE(testsupport::Eventually([&] { return rec.Saw("close=1"); }));
  }
}

TEST(SudokuTunnelClient, DialTargets) {
  struct Case {
    std::string server, override;
    bool tls;
    // IPv6 brackets stay wherever a port may follow and are dropped from serverName. The header
    // leaves out the scheme's default port, 443 for https and 80 for http, and keeps others such
    // as 8443.
    std::string urlHost, dial, serverName, header;
  } cases[] = {
      {"[2001:db8::1]:443", "", true, "[2001:db8::1]:443", "[2001:db8::1]:443", "2001:db8::1", "[2001:db8::1]"},
      {"192.0.2.1:8443", "cdn.example", true, "cdn.example:8443", "192.0.2.1:8443", "cdn.example", "cdn.example:8443"},
      {"192.0.2.1:443", "cdn.example:8443", true, "cdn.example:8443", "192.0.2.1:8443", "cdn.example",
       "cdn.example:8443"},
      {"192.0.2.1:80", "", false, "192.0.2.1:80", "192.0.2.1:80", "192.0.2.1", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    auto t = normalizeHTTPDialTarget(c.server, c.tls, c.override);
    ASSERT_TRUE(t) << c.server;
    EXPECT_EQ(t->urlHost, c.urlHost);
    EXPECT_EQ(t->dialAddress, c.dial);
    EXPECT_EQ(t->serverName, c.serverName);
    EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme), c.header);
  }
  struct WsCase {
    std::string server, override;
    bool tls;
    std::string scheme, urlHost, dial, serverName, header;
  } wsCases[] = {
      {"wss://example.test", "", false, "wss", "example.test:443", "example.test:443", "example.test", "example.test"},
      {"example.test", "", true, "wss", "example.test:443", "example.test:443", "example.test", "example.test"},
      {"example.test:8080", "", false, "ws", "example.test:8080", "example.test:8080", "example.test",
       "example.test:8080"},
      {"192.0.2.1:443", "cdn.example:8443", true, "wss", "cdn.example:8443", "192.0.2.1:8443", "cdn.example",
       "cdn.example:8443"},
      {"192.0.2.1:443", "cdn.example", true, "wss", "cdn.example:443", "192.0.2.1:443", "cdn.example", "cdn.example"},
  };
  for (const auto& c : wsCases) {
    auto t = normalizeWSDialTarget(c.server, c.tls, c.override);
    ASSERT_TRUE(t) << c.server;
    EXPECT_EQ(t->scheme, c.scheme) << c.server;
    EXPECT_EQ(t->urlHost, c.urlHost) << c.server;
    EXPECT_EQ(t->dialAddress, c.dial) << c.server;
    EXPECT_EQ(t->serverName, c.serverName) << c.server;
    // canonicalHeaderHost is asked with the matching HTTP scheme, so 443 is dropped for wss just
    // as it is for https.
    EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme == "wss" ? "https" : "http"), c.header) << c.server;
  }
  // Without brackets the last colon of an IPv6 address could as well start a port, so the address
  // is refused by both functions. Only the start of the message is compared; the underlying cause
  // follows it.
  auto wsBad = normalizeWSDialTarget("2001:db8::1", false, "");
  ASSERT_FALSE(wsBad);
  EXPECT_TRUE(wsBad.error().Message().starts_with("invalid server address \"2001:db8::1\": "));
  auto bad = normalizeHTTPDialTarget("2001:db8::1", false, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid server address \"2001:db8::1\": ")) << bad.error().Message();
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel

namespace krav::transport::sudoku::tunnel {
namespace {

// Uploads answered by script: the connection's fate and how many pushes the
// server saw. An upload is sent again only when it never reached the
// server (408, 429, 503); after 500 the bytes may have been taken.
TEST(SudokuTunnelClient, UploadRetries) {
  struct Case {
    std::vector<int> statuses;  // answers to the pushes, in order; then 200
    // The uploads expected for one write. {503, 503} makes 3: two turned away and a third answered
    // with 200. A status that is not retried leaves it at 1.
    size_t pushes;
    bool survives;
    std::string reason;
  } cases[] = {
      {{503, 503}, 3, true, ""},
      {{429, 408}, 3, true, ""},
      {{500}, 1, false, "stream push flush failed: bad status: 500 Internal Server Error"},
      {{400}, 1, false, "stream push flush failed: bad status: 400 Bad Request"},
      {{413}, 1, false, "stream push flush failed: bad status: 413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses.front());
    std::atomic<size_t> pushes{0};
    testsupport::ScriptedServer s([&](const testsupport::ReceivedRequest& r) -> std::string {
      auto line = r.head.substr(0, r.head.find("\r\n"));
      if (line.starts_with("GET /session")) return ScriptedAnswer(200, "OK", "token=abcdefghijklmnopqrstuv");
      if (line.starts_with("GET /stream")) return ScriptedAnswer(200, "OK", "");
      // The notices are answered but not counted, so closing the connection does not use up a
      // scripted status.
      if (line.find("fin=1") != std::string::npos || line.find("close=1") != std::string::npos)
        return ScriptedAnswer(200, "OK", "");
      size_t i = pushes++;
      int code = i < c.statuses.size() ? c.statuses[i] : 200;
      std::string reason(code == 200 ? "OK" : reasonPhrase(code));
      // Fills in the phrase where reasonPhrase has none for a retried status; the phrase matters
      // because the client repeats it in its error text.
      if (reason.empty()) reason = code == 503 ? "Service Unavailable" : code == 429 ? "Too Many Requests" : "Request Timeout";
      return ScriptedAnswer(code, reason, "");
    });
    auto conn = testsupport::Await(ClientDial("127.0.0.1:" + std::to_string(s.port), ClientOptions("stream")));
    ASSERT_TRUE(conn) << conn.error().Message();
    // The write succeeds in the failing cases too, because the upload happens afterwards; its
    // failure is seen by the read below.
    ASSERT_TRUE(testsupport::Await(ClientWrites(*conn, {10})).ok());
    ASSERT_TRUE(testsupport::Eventually([&] { return pushes.load() >= c.pushes; }));
    if (c.survives) {
      // Still open: a later write is accepted and uploaded.
      ASSERT_TRUE(testsupport::Await(ClientWrites(*conn, {5})).ok());
      ASSERT_TRUE(testsupport::Eventually([&] { return pushes.load() >= c.pushes + 1; }));
    } else {
      // Waits until the connection has failed; the read after it then finds the reason still
      // there, so the error is kept and not handed out just once.
      auto r = testsupport::Await(ClientReadN(*conn, 1));
      EXPECT_TRUE(r.empty());
      // The conn goes in as a parameter and not as a capture, since a coroutine's captures live in
      // the lambda object while its parameters are kept in its own frame.
      auto reason = testsupport::Await([](StreamConnPtr k) -> awaitable<std::string> {
        uint8_t b[1];
        auto x = co_await k->Read(b);
        co_return x.ok() ? std::string("open") : x.error().Message();
      }(*conn));
      EXPECT_EQ(reason, c.reason);
      // The count is still the first push alone: the refused bytes were not sent a second time.
      EXPECT_EQ(pushes.load(), c.pushes);
    }
    (void)(*conn)->Close();
  }
}

// auto: a stream authorize that gets no answer gives way to poll after 3 s.
TEST(SudokuTunnelClient, AutoFallsBackToPoll) {
  std::atomic<int> streamTries{0}, pollTries{0};
  std::atomic<bool> release{false};
  testsupport::ScriptedServer s([&](const testsupport::ReceivedRequest& r) -> std::string {
    // Both kinds of tunnel authorize on the same path, so this header is what tells the attempts
    // apart.
    auto kind = testsupport::HeaderValue(r.head, "X-Sudoku-Tunnel");
    if (r.head.starts_with("GET /session") && kind == "stream") {
      ++streamTries;
      // Holds the stream's authorize without an answer until the dial has returned, which leaves
      // poll as the only way to succeed.
      testsupport::Eventually([&] { return release.load(); });
      return "";
    }
    if (r.head.starts_with("GET /session")) {
      ++pollTries;
      return ScriptedAnswer(200, "OK", "token=abcdefghijklmnopqrstuv");
    }
    return ScriptedAnswer(200, "OK", "");
  });
  auto conn = testsupport::Await(ClientDial("127.0.0.1:" + std::to_string(s.port), ClientOptions("auto")));
  // Set before the assertions, because a failing ASSERT_TRUE leaves the test at once and the
  // handler would be left waiting while the server is torn down.
  release = true;
  ASSERT_TRUE(conn) << conn.error().Message();
  // One try for each kind: the unanswered stream authorize is given up, not repeated, before poll
  // takes over.
  EXPECT_EQ(streamTries.load(), 1);
  EXPECT_EQ(pollTries.load(), 1);
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel

namespace krav::transport::sudoku::tunnel {
namespace {

// Holding the client by shared pointer keeps it alive until the dial is done.
awaitable<Result<StreamConnPtr>> ReusedDial(std::shared_ptr<TunnelClient> c, TunnelDialOptions o) {
  co_return co_await c->DialTunnel(Context::Background(), std::move(o));
}

// One TunnelClient for many tunnels: a server that keeps connections open
// sees fewer connections than requests; ws is refused.
TEST(SudokuTunnelClient, SharedClientReusesConnections) {
  PushRecorder rec;
  auto client = NewTunnelClient("127.0.0.1:" + std::to_string(rec.server.port), false, "",
                                tunnel_testing::ClientTcpDial(), 32);
  ASSERT_TRUE(client) << client.error().Message();
  for (size_t i = 1; i <= 3; ++i) {
    // The second tunnel is poll and the others stream, so one client and its pool serve both
    // modes.
    auto c = testsupport::Await(ReusedDial(*client, ClientOptions(i == 2 ? "poll" : "stream")));
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(testsupport::Await(ClientWrites(*c, {10})).ok());
    // The recorder is never reset, so after the i-th tunnel at least i uploads must have been
    // seen.
    ASSERT_TRUE(testsupport::Eventually([&] { return rec.Count() >= i; }));
    (void)(*c)->Close();
  }
  size_t requests = 0;
  {
    std::lock_guard l(rec.mu);
    requests = rec.targets.size();
  }
  // Fewer connections than requests means that some were used again. How many depends on timing,
  // so no exact number is asked for.
  EXPECT_LT(size_t(rec.server.Connections()), requests);
  // A WebSocket takes its connection over for good, so there is nothing to hand back to a shared
  // pool, and the client refuses the mode.
  auto ws = testsupport::Await(ReusedDial(*client, ClientOptions("ws")));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "ws mode does not support TunnelClient reuse");
  // Each Close sends its notice on a task of its own; one whose answer is
  // still on the way when the pool is emptied closes its connection.
  ASSERT_TRUE(testsupport::Eventually([&] { return rec.Seen("close=1") >= 3; }));
  (*client)->CloseIdleConnections();
  // Holds only because the three close notices were waited for above; a request still under way is
  // not idle and would not be in this count.
  EXPECT_EQ((*client)->Transport()->IdleCount(), 0u);
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel
