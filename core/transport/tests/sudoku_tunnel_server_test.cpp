// The tunnel server over in-memory connections: classification, sessions
// of the stream and poll forms, the single-request form and refusals.
#include "transport/sudoku/tunnel/server.hpp"

#include "net/deadline/pipe.hpp"
#include "sudoku_conns.hpp"
#include "testing/async.hpp"
#include "transport/ws/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <string>

namespace krav::transport::sudoku::tunnel {
namespace {

using namespace std::chrono_literals;
using sudoku::testing::ChunkConn;
using testsupport::Await;
using testsupport::Get;
using testsupport::Start;

// Request signs its tokens against this instant and MakeServer sets the server's clock to it, so
// the skew a test passes is exactly the age the server sees, however slowly the test runs.
constexpr int64_t kServerNow = 1700000000;

std::vector<uint8_t> SrvBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string SrvText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Written() reads the connection anew on each call, so a test also sees bytes that go out after
// HandleConn has returned, as SingleRequestForm does when it writes to the tunnel end.
struct Served {
  HandleResult result;
  std::shared_ptr<ChunkConn> conn;
  std::string Written() const { return SrvText(conn->Written()); }
};

// Both pointers are taken by value, so the coroutine frame owns the server and the connection for
// as long as HandleConn runs, even when the call was handed to Start and the caller has moved on.
awaitable<HandleResult> HandleOn(TunnelServerPtr s, StreamConnPtr c) { co_return co_await s->HandleConn(c); }

// pullReadTimeout is how long a pull waits for data before it ends. The 50ms default lets Serve
// wait out a whole pull; a test that must keep a pull waiting passes a longer one.
TunnelServerPtr MakeServer(std::string mode, bool passThrough = false, std::string key = "sudoku",
                           std::chrono::nanoseconds pullReadTimeout = 50ms) {
  TunnelServerSettings st;
  st.Mode = std::move(mode);
  st.AuthKey = std::move(key);
  st.PassThroughOnReject = passThrough;
  st.PullReadTimeout = pullReadTimeout;
  // The stub refuses the single byte 0xff and answers everything else with "ed" and the payload's
  // length. So ed=AAEC, which is the 3 bytes 00 01 02, is answered with 65 64 03, written ZWQD in
  // base64url, while ed=_w decodes to 0xff and is refused.
  st.EarlyHandshake = TunnelServerEarlyHandshake{[](std::span<const uint8_t> p) -> Result<PreparedServerEarlyHandshake> {
    if (p.size() == 1 && p[0] == 0xff) return errorf("refused");
    PreparedServerEarlyHandshake h;
    h.ResponsePayload = {'e', 'd', uint8_t(p.size())};
    h.UserHash = "user";
    // The connection comes back unchanged, so tests with early data can still compare the tunnel's
    // bytes as plain text.
    h.WrapConn = [](StreamConnPtr c) -> Result<StreamConnPtr> { return c; };
    return h;
  }};
  auto s = NewTunnelServer(std::move(st));
  // Set before any connection is served; with the real clock every token made by Request would
  // fall outside the accepted window.
  s->now = [] { return tunnelClock::time_point(std::chrono::seconds(kServerNow)); };
  return s;
}

// Builds a signed request. The token covers kind, method and the path without its query, so a
// session token or ed value can be added to the target without changing what is signed. An empty
// kind leaves the tunnel header out but signs for "stream". The extra lines stand before the
// generated Content-Length, which lets a test put its own Content-Length first.
std::string Request(std::string_view method, std::string_view target, std::string_view kind, int64_t skew = 0,
                    std::string_view body = "", std::string extra = "") {
  auto a = newTunnelAuth("sudoku", 0s);
  // Without a '?' find returns npos and substr keeps the whole target.
  std::string path(target.substr(0, target.find('?')));
  std::string mode = kind.empty() ? "stream" : std::string(kind);
  auto tok = a->token(mode, method, path, tunnelClock::time_point(std::chrono::seconds(kServerNow + skew)));
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n";
  if (!kind.empty()) r += "X-Sudoku-Tunnel: " + std::string(kind) + "\r\n";
  r += "Authorization: Bearer " + tok + "\r\n" + extra;
  // A POST states its length even when the body is empty, as the fin and close requests do;
  // without it the body would run to the end of the connection.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// Blocks until HandleConn has finished. Work on the tunnel end that the request depends on, such
// as a read that takes a push or a write that feeds a pull, is therefore put under way with Start
// beforehand.
Served Serve(const TunnelServerPtr& s, std::string raw) {
  Served out;
  out.conn = std::make_shared<ChunkConn>(SrvBytes(raw));
  out.result = Await(HandleOn(s, out.conn));
  return out;
}

// Opens a session and gives back its token, or an empty string when the answer holds none; callers
// check the length before they go on. With a null tunnel the tunnel end is simply let go, and the
// session still counts on the server.
std::string Authorize(const TunnelServerPtr& s, std::string_view kind, StreamConnPtr* tunnel,
                      std::string_view query = "") {
  auto r = Serve(s, Request("GET", "/session" + std::string(query), kind));
  EXPECT_EQ(r.result.outcome, HandleOutcome::Tunnel) << r.Written();
  if (tunnel) *tunnel = r.result.conn;
  std::smatch m;
  std::string w = r.Written();
  if (!std::regex_search(w, m, std::regex("\r\n\r\ntoken=([A-Za-z0-9_-]{22})"))) return "";
  return m[1];
}

// Collects at least n bytes, and maybe more, since each read may fill the whole 64 KiB buffer. A
// failed read ends the loop without an error, so a result shorter than n is how a test recognises
// the end of the stream.
awaitable<std::string> ReadN(StreamConnPtr c, size_t n) {
  std::string out;
  std::vector<uint8_t> b(65536);
  while (out.size() < n) {
    auto r = co_await c->Read(b);
    if (!r.ok()) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  co_return out;
}

// The text is taken by value because the coroutine may wait for a pull long after the caller's
// temporary is gone.
awaitable<Result<size_t>> WriteText(StreamConnPtr c, std::string s) { co_return co_await c->Write(testsupport::Bytes(s)); }

TEST(SudokuTunnelServer, AuthorizeAnswersTokenAndEarlyAnswer) {
  auto s = MakeServer("auto");
  auto r = Serve(s, Request("GET", "/session", "stream"));
  ASSERT_EQ(r.result.outcome, HandleOutcome::Tunnel);
  // The length 28 is "token=" with 6 characters and the token with 22. The closing $ also rules
  // out an ed line, which may appear only when the client sent early data.
  EXPECT_TRUE(std::regex_search(r.Written(), std::regex("Content-Length: 28\r\nConnection: close\r\n\r\ntoken=[A-Za-z0-9_-]{22}$")))
      << r.Written();
  EXPECT_EQ(s->SessionCount(), 1u);
  EXPECT_FALSE(EarlyHandshakeUserHash(r.result.conn).second);

  auto e = Serve(s, Request("GET", "/session?ed=AAEC", "poll"));
  ASSERT_EQ(e.result.outcome, HandleOutcome::Tunnel);
  EXPECT_TRUE(std::regex_search(e.Written(), std::regex("\r\n\r\ntoken=[A-Za-z0-9_-]{22}\ned=ZWQD$"))) << e.Written();
  EXPECT_EQ(EarlyHandshakeUserHash(e.result.conn), std::make_pair(std::string("user"), true));
  // Two different failures: _w is valid base64url, but the handshake refuses it, which looks like
  // an unknown page (404). The *** below cannot be decoded at all and is a bad request (400).
  auto refused = Serve(s, Request("GET", "/session?ed=_w", "poll"));
  EXPECT_EQ(refused.result.outcome, HandleOutcome::Done);
  EXPECT_NE(refused.Written().find("404 Not Found"), std::string::npos);
  auto badEd = Serve(s, Request("GET", "/session?ed=***", "poll"));
  EXPECT_NE(badEd.Written().find("400 Bad Request"), std::string::npos);
}

TEST(SudokuTunnelServer, StreamPushPullFinClose) {
  auto s = MakeServer("stream");
  StreamConnPtr tunnel;
  auto token = Authorize(s, "stream", &tunnel);
  ASSERT_EQ(token.size(), 22u);

  // A push of 1 MiB reaches the tunnel end; one byte more is refused whole.
  std::string mib(kMaxUploadBody, 'x');
  // The reader is started first, so that a push waiting for its bytes to be taken can finish;
  // Serve would otherwise hold this thread with nobody reading.
  auto got = Start(ReadN(tunnel, mib.size()));
  auto p = Serve(s, Request("POST", "/api/v1/upload?token=" + token, "stream", 0, mib));
  EXPECT_NE(p.Written().find("200 OK"), std::string::npos);
  EXPECT_EQ(Get(got).size(), mib.size());
  auto big = Serve(s, Request("POST", "/api/v1/upload?token=" + token, "stream", 0, mib + "y"));
  EXPECT_NE(big.Written().find("413 Request Entity Too Large"), std::string::npos);
  EXPECT_NE(big.Written().find("too large"), std::string::npos);

  // A pull carries each write as one chunk; it ends once no data comes.
  auto w1 = Start(WriteText(tunnel, "hello"));
  // Serve returns only after the pull has seen 50ms without data, so the expected text holds both
  // the chunk for "hello" and the zero chunk that ends the body.
  auto pull = Serve(s, Request("GET", "/stream?token=" + token, "stream"));
  ASSERT_TRUE(Get(w1).ok());
  EXPECT_EQ(pull.Written(), std::string(kStreamingHead) + "5\r\nhello\r\n0\r\n\r\n");

  // fin: the tunnel end reads the end of the stream and still writes to pulls.
  auto fin = Serve(s, Request("POST", "/api/v1/upload?token=" + token + "&fin=1", "stream"));
  EXPECT_NE(fin.Written().find("200 OK"), std::string::npos);
  // The empty result also shows that nothing of the refused push of 1 MiB and one byte got
  // through, because those bytes would be read here before the end of the stream.
  EXPECT_EQ(Await(ReadN(tunnel, 1)), "");
  auto w2 = Start(WriteText(tunnel, "after fin"));
  auto pull2 = Serve(s, Request("GET", "/stream?token=" + token, "stream"));
  ASSERT_TRUE(Get(w2).ok());
  EXPECT_EQ(pull2.Written(), std::string(kStreamingHead) + "9\r\nafter fin\r\n0\r\n\r\n");

  // With close and fin together, close decides: the session is removed, not just its upload side.
  // Writes on the tunnel end then fail, and the token is answered with 403 like one that was never
  // given out.
  auto closed = Serve(s, Request("POST", "/api/v1/upload?token=" + token + "&close=1&fin=1", "stream"));
  EXPECT_NE(closed.Written().find("200 OK"), std::string::npos);
  EXPECT_EQ(s->SessionCount(), 0u);
  EXPECT_FALSE(Await(WriteText(tunnel, "x")).ok());
  auto gone = Serve(s, Request("GET", "/stream?token=" + token, "stream"));
  EXPECT_NE(gone.Written().find("403 Forbidden"), std::string::npos);
}

TEST(SudokuTunnelServer, PollLinesBothWays) {
  auto s = MakeServer("poll");
  StreamConnPtr tunnel;
  auto token = Authorize(s, "poll", &tunnel);
  auto got = Start(ReadN(tunnel, 5));
  // Each line is decoded by itself: AAEC gives 00 01 02 and AwQ= gives 03 04. The blank line adds
  // nothing and the spaces around the second line are ignored.
  auto p = Serve(s, Request("POST", "/api/v1/upload?token=" + token, "poll", 0, "AAEC\n\n  AwQ= \n"));
  EXPECT_NE(p.Written().find("200 OK"), std::string::npos);
  // The length 5 is given because the text begins with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(Get(got), std::string("\0\1\2\3\4", 5));
  auto bad = Serve(s, Request("POST", "/api/v1/upload?token=" + token, "poll", 0, "%%%\n"));
  EXPECT_NE(bad.Written().find("400 Bad Request"), std::string::npos);
  // The limit counts the body as sent, not as decoded: these line feeds hold no data at all, yet
  // one byte over kMaxUploadBody is refused.
  auto big = Serve(s, Request("POST", "/api/v1/upload?token=" + token, "poll", 0, std::string(kMaxUploadBody + 1, '\n')));
  EXPECT_NE(big.Written().find("413"), std::string::npos);

  auto w = Start(WriteText(tunnel, std::string("\0\1\2", 3)));
  auto pull = Serve(s, Request("GET", "/stream?token=" + token, "poll"));
  ASSERT_TRUE(Get(w).ok());
  // The data line, then the lone line feed of the idle end.
  EXPECT_EQ(pull.Written(), std::string(kStreamingHead) + "5\r\nAAEC\n\r\n1\r\n\n\r\n0\r\n\r\n");
}

// A token is accepted up to 60 seconds from the server's clock in either direction, so 61 and -61
// fail. Time, mode and unknown paths give 404 and thus look like a missing page. A request that is
// signed correctly but malformed gives 400, and a well-formed one for an unknown session gives
// 403.
TEST(SudokuTunnelServer, Refusals) {
  auto s = MakeServer("stream");
  struct Case {
    std::string raw;
    std::string status;
  } cases[] = {
      {Request("GET", "/session", "stream", 61), "404 Not Found"},
      {Request("GET", "/session", "stream", -61), "404 Not Found"},
      {Request("GET", "/session", "poll"), "404 Not Found"},
      {Request("GET", "/session", "ws"), "404 Not Found"},
      {Request("GET", "/other", "stream"), "404 Not Found"},
      {Request("GET", "/session?token=abc", "stream"), "400 Bad Request"},
      {Request("GET", "/stream", "stream"), "400 Bad Request"},
      {Request("PUT", "/session", "stream"), "400 Bad Request"},
      {Request("POST", "/api/v1/upload?token=nope", "stream", 0, "x"), "403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto r = Serve(s, c.raw);
    EXPECT_EQ(r.result.outcome, HandleOutcome::Done) << c.raw;
    EXPECT_NE(r.Written().find(c.status), std::string::npos) << c.raw << "\n" << r.Written();
  }
  // The edge of the window itself still counts: 60 seconds passes where 61 above is refused.
  EXPECT_TRUE(Serve(s, Request("GET", "/session", "stream", 60)).result.outcome == HandleOutcome::Tunnel);
}

// With passThrough set, a refused request is handed on instead of answered. The rejected flag
// tells tunnel requests that were refused from traffic that was never meant for the tunnel: an
// ordinary page, bytes that are not HTTP, or a request line cut short.
TEST(SudokuTunnelServer, PassThroughKeepsBytes) {
  auto s = MakeServer("stream", true);
  struct Case {
    std::string raw;
    bool rejected;
  } cases[] = {
      {Request("GET", "/session", "stream", 61), true},
      {Request("POST", "/api/v1/upload?token=nope", "stream", 0, "x"), true},
      {"GET /index.html HTTP/1.1\r\nHost: h\r\n\r\nbody", false},
      {std::string("\x16\x03\x01\x02\x00\x01", 6), false},
      {"GE", false},
  };
  for (const auto& c : cases) {
    auto r = Serve(s, c.raw);
    ASSERT_EQ(r.result.outcome, HandleOutcome::PassThrough) << c.raw;
    // Nothing may be written before the connection is handed on, since whoever takes it over has
    // to give the only answer.
    EXPECT_EQ(r.Written(), "") << c.raw;
    auto pre = std::dynamic_pointer_cast<preBufferedConn>(r.result.conn);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->IsHTTPMaskRejected(), c.rejected) << c.raw;
    // The replay covers head and body, byte for byte, including what the server had already read
    // while classifying.
    EXPECT_EQ(Await(ReadN(r.result.conn, c.raw.size())), c.raw);
  }
  // A connection that ends without a single byte leaves nothing to replay, so it is finished with
  // an error even though passThrough is on.
  auto none = Serve(s, "");
  EXPECT_EQ(none.result.outcome, HandleOutcome::Done);
  EXPECT_TRUE(none.result.err);
}

TEST(SudokuTunnelServer, KindInferredFromToken) {
  auto s = MakeServer("auto");
  // No tunnel header: the token, signed for stream, picks the kind.
  auto r = Serve(s, Request("GET", "/session", "", 0, "", "") );
  EXPECT_EQ(r.result.outcome, HandleOutcome::Tunnel);
  auto keyless = MakeServer("auto", false, "");
  // Neither a tunnel header nor a token marks this request as the tunnel's, so it is handed on
  // although passThrough is false and /session is a tunnel path. That setting only decides what
  // happens to refused tunnel requests.
  auto plain = Serve(keyless, "GET /session HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(plain.result.outcome, HandleOutcome::PassThrough);
}

// Connection is a list here, so the server has to find Upgrade among its entries rather than
// compare the whole value. The accept value expected in WebSocketUpgrade is derived from this key;
// the two must change together.
constexpr std::string_view kWsUpgradeLines =
    "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Frames from a WebSocket client have to be masked, so one is built with a fixed mask key to keep
// the bytes the same in each run.
std::string WsFrame(uint8_t op, std::string_view payload) {
  auto f = ws::EncodeFrame(op, true, true, 0x11223344, testsupport::Bytes(payload));
  return SrvText(f);
}

TEST(SudokuTunnelServer, WebSocketUpgrade) {
  // Early data 0x01 0x02: the stub answers "ed" and the length.
  const std::string wsHead = Request("GET", "/ws?ed=AQI", "ws", 0, "", std::string(kWsUpgradeLines));
  for (std::string mode : {"ws", "auto"}) {
    SCOPED_TRACE(mode);
    auto s = MakeServer(mode);
    // The frames follow the head in the same buffer, so bytes the server read past the head must
    // reach the frame reader. The ping sits between the data frames to show that control payload
    // never mixes into the stream, which reads "hiyo".
    auto r = Serve(s, wsHead + WsFrame(ws::kOpBinary, "hi") + WsFrame(ws::kOpPing, "p") + WsFrame(ws::kOpBinary, "yo"));
    ASSERT_EQ(r.result.outcome, HandleOutcome::Tunnel) << r.Written();
    EXPECT_EQ(EarlyHandshakeUserHash(r.result.conn).first, "user");
    auto head = r.Written();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    // AQI is two bytes, hence "ed" and 0x02. The answer travels in a header because a 101 response
    // has no body to carry it.
    EXPECT_NE(head.find("\r\nX-Sudoku-Early: " + encodeRawURL(SrvBytes("ed\x02")) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    // This read comes before the search for the pong, because gathering all four bytes forces the
    // reader past the ping.
    EXPECT_EQ(Await(ReadN(r.result.conn, 4)), "hiyo");
    // The ping was answered with its payload, unmasked from the server.
    EXPECT_NE(r.Written().find(std::string("\x8a\x01p", 3)), std::string::npos);
  }
  // No early data: no early answer, and the connection is the stream itself.
  auto plain = Serve(MakeServer("ws"), Request("GET", "/ws", "ws", 0, "", std::string(kWsUpgradeLines)));
  ASSERT_EQ(plain.result.outcome, HandleOutcome::Tunnel);
  EXPECT_FALSE(EarlyHandshakeUserHash(plain.result.conn).second);
  EXPECT_EQ(plain.Written().find("X-Sudoku-Early"), std::string::npos);

  // A wrong method, missing or incomplete upgrade lines and undecodable early data give 400; %25
  // stands for a lone percent sign, which is not base64. A wrong path, a stale token, a refused
  // handshake or a mode without WebSocket gives 404.
  struct Case {
    std::string mode, raw, status;
  } cases[] = {
      {"ws", Request("POST", "/ws", "ws", 0, "", std::string(kWsUpgradeLines)), "400 Bad Request"},
      {"ws", Request("GET", "/ws", "ws"), "400 Bad Request"},
      {"ws", Request("GET", "/ws", "ws", 0, "", "Upgrade: websocket\r\nConnection: keep-alive\r\n"), "400 Bad Request"},
      {"ws", Request("GET", "/stream", "ws", 0, "", std::string(kWsUpgradeLines)), "404 Not Found"},
      {"ws", Request("GET", "/ws", "ws", 61, "", std::string(kWsUpgradeLines)), "404 Not Found"},
      {"ws", Request("GET", "/ws?ed=_w", "ws", 0, "", std::string(kWsUpgradeLines)), "404 Not Found"},
      {"ws", Request("GET", "/ws?ed=%25", "ws", 0, "", std::string(kWsUpgradeLines)), "400 Bad Request"},
      {"poll", Request("GET", "/ws", "ws", 0, "", std::string(kWsUpgradeLines)), "404 Not Found"},
  };
  for (const auto& c : cases) {
    auto r = Serve(MakeServer(c.mode), c.raw);
    EXPECT_EQ(r.result.outcome, HandleOutcome::Done) << c.raw;
    // The answer has to begin with the refusal, so the early handshake must be judged before any
    // 101 is sent.
    EXPECT_TRUE(r.Written().starts_with("HTTP/1.1 " + c.status)) << c.raw << "\n" << r.Written();
  }
}

// One POST carries both directions: its body is what the tunnel end reads, and the chunked
// response is what the tunnel end writes. No session token is involved.
TEST(SudokuTunnelServer, SingleRequestForm) {
  auto s = MakeServer("stream");
  auto r = Serve(s, Request("POST", "/data/sync", "stream", 0, "client bytes"));
  ASSERT_EQ(r.result.outcome, HandleOutcome::Tunnel);
  EXPECT_EQ(r.Written(), kStreamingHead);
  // Asking for 100 bytes makes ReadN go on to the end of the body, which Content-Length sets after
  // 12.
  EXPECT_EQ(Await(ReadN(r.result.conn, 100)), "client bytes");
  ASSERT_TRUE(Await(WriteText(r.result.conn, "abc")).ok());
  EXPECT_EQ(r.Written(), std::string(kStreamingHead) + "3\r\nabc\r\n");
  r.result.conn->Close();
  // The last chunk may go out after Close has returned, so the test polls for it.
  ASSERT_TRUE(testsupport::Eventually([&] { return r.Written().ends_with("0\r\n\r\n"); }));

  // Two Content-Length lines are sent, -1 from the extra text and then the generated 0, and the
  // first one counts. The streaming head is already out when the body is set up, so the failure
  // can show only in err and not as an error status.
  auto neg = Serve(s, Request("POST", "/data/sync", "stream", 0, "", "Content-Length: -1\r\n"));
  EXPECT_EQ(neg.result.outcome, HandleOutcome::Done);
  EXPECT_TRUE(neg.result.err);
  EXPECT_EQ(neg.Written(), kStreamingHead);
}

// Each session counts although the test keeps no tunnel end. The request over the ceiling gets a
// 500, and it neither pushes out an older session nor adds to the count.
TEST(SudokuTunnelServer, SessionCeiling) {
  auto s = MakeServer("stream");
  for (size_t i = 0; i < kMaxTunnelSessions; ++i) ASSERT_FALSE(Authorize(s, "stream", nullptr).empty()) << i;
  auto over = Serve(s, Request("GET", "/session", "stream"));
  EXPECT_EQ(over.result.outcome, HandleOutcome::Done);
  EXPECT_NE(over.Written().find("500 Internal Server Error"), std::string::npos);
  EXPECT_NE(over.Written().find("internal error"), std::string::npos);
  EXPECT_EQ(s->SessionCount(), kMaxTunnelSessions);
}

// A request, then the end; what the server writes, read from any thread.
class SrvLockedConn final : public StreamConn {
 public:
  explicit SrvLockedConn(std::string request) : request_(std::move(request)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The lock is held only while copying and never across a suspension, which matters because a
    // coroutine may resume on another thread and a std::mutex must be released by the one that
    // took it.
    std::lock_guard l(mu_);
    if (off_ == request_.size()) co_return ErrEof();
    size_t n = std::min(b.size(), request_.size() - off_);
    std::memcpy(b.data(), request_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::lock_guard l(mu_);
    written_.append(b.begin(), b.end());
    co_return b.size();
  }
  // Closing does nothing, so the test can still read everything written after the server has
  // dropped the connection.
  Error Close() override { return Error(); }
  std::string Written() const {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::string request_;
  size_t off_ = 0;
  std::string written_;
};

// A pull the client gave up may still wait for the session's bytes when
// the next comes: the newer one ends its wait and takes the bytes.
TEST(SudokuTunnelServer, ANewPullEndsTheWaitOfTheOneBefore) {
  for (std::string kind : {"stream", "poll"}) {
    SCOPED_TRACE(kind);
    // With a 60 second wait the first pull cannot run into its idle end during the test; only the
    // arrival of the second pull can finish it.
    auto s = MakeServer(kind, false, "sudoku", 60s);
    StreamConnPtr tunnel;
    auto token = Authorize(s, kind, &tunnel);
    ASSERT_EQ(token.size(), 22u);
    auto first = std::make_shared<SrvLockedConn>(Request("GET", "/stream?token=" + token, kind));
    auto firstDone = Start(HandleOn(s, first));
    // The head goes out once the pull has become the session's.
    ASSERT_TRUE(testsupport::Eventually([&] { return first->Written() == kStreamingHead; }));
    auto second = std::make_shared<SrvLockedConn>(Request("GET", "/stream?token=" + token, kind));
    auto secondDone = Start(HandleOn(s, second));
    Get(firstDone);
    // The displaced pull ends as a complete chunked body, with no data taken. The poll form also
    // leaves out the lone line feed here that it writes at an idle end.
    EXPECT_EQ(first->Written(), std::string(kStreamingHead) + "0\r\n\r\n");
    // Written only after the first pull has finished, so the second is the only one left that
    // could take the bytes.
    ASSERT_TRUE(Await(WriteText(tunnel, std::string("\0\1\2", 3))).ok());
    // Poll carries the 3 bytes as AAEC and a line feed, 5 in all; stream carries them raw. The
    // size 8 counts "3", two line ends and the 3 bytes, one of which is zero.
    const std::string line = kind == "poll" ? "5\r\nAAEC\n\r\n" : std::string("3\r\n\0\1\2\r\n", 8);
    ASSERT_TRUE(testsupport::Eventually([&] { return second->Written() == std::string(kStreamingHead) + line; }))
        << second->Written();
    // The session goes on: closing it ends the pull.
    auto closed = Serve(s, Request("POST", "/api/v1/upload?token=" + token + "&close=1", kind));
    EXPECT_NE(closed.Written().find("200 OK"), std::string::npos);
    Get(secondDone);
    EXPECT_EQ(second->Written(), std::string(kStreamingHead) + line + "0\r\n\r\n");
  }
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel
