// The XHTTP server handler on scripted exchanges: its error answers as a
// table, the cross-origin answer, stream-one and packet-up connections
// carried to an echoing connection handler, the session caps and the reaper.
#include "transport/xhttp/server.hpp"

#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace krav::transport::xhttp {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::Eventually;
using testsupport::Start;

// Plays the client and the HTTP layer in memory: the request is set up by the test, and the answer
// is recorded. Status and output sit behind a mutex because tests poll them while ServeHTTP is
// still running.
class FakeExchange : public ServerExchange {
 public:
  // The target must parse, as the result is used directly. Host matches the one Make configures,
  // so a test changes it just to provoke a refusal. ContentLength isn't derived from the body; the
  // "declared too large" row sets it by hand.
  FakeExchange(std::string method, std::string target, std::string body = "") {
    req_.Method = std::move(method);
    req_.URL = *url::ParseURL(target);
    req_.Host = "example.com";
    body_ = std::move(body);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  Request& Mutable() { return req_; }
  // The length is a parameter so that a test can go under the server's minimum: 200 is accepted
  // and 99 is refused.
  void Pad(size_t n = 200) { SetHeader(req_.Header, "Referer", "https://example.com/p/?x_padding=" + std::string(n, 'X')); }
  // Streams the body from a pipe instead of the fixed text.
  StreamConnPtr PipeBody() {
    auto [a, b] = net::deadline::Pipe();
    pipe_ = b;
    return a;
  }

  const Request& Req() const override { return req_; }
  // Hands the fixed text out in pieces as large as the buffer allows: "hello " with a 4-byte
  // buffer gives 4 bytes, then 2, then the end. An empty body gives the end at once.
  awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b) override {
    if (pipe_) co_return co_await pipe_->Read(b);
    if (pos_ >= body_.size()) co_return ErrEof();
    size_t n = std::min(b.size(), body_.size() - pos_);
    std::memcpy(b.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Error CloseBody() override { return pipe_ ? pipe_->Close() : Error(); }
  Header& ResponseHeader() override { return resp_; }
  awaitable<::krav::Status> WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    status_ = status;
    co_return ::krav::Status{};
  }
  awaitable<::krav::Status> Write(std::span<const uint8_t> b) override {
    std::lock_guard lk(mu_);
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return ::krav::Status{};
  }
  ContextPtr Context() const override { return ctx_; }

  int Code() {
    std::lock_guard lk(mu_);
    return status_;
  }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // Cancels the request's context, which is how a test plays a client that has gone away.
  void End() { cancel_({}); }

 private:
  Request req_;
  std::string body_;
  size_t pos_ = 0;
  StreamConnPtr pipe_;
  Header resp_;
  std::mutex mu_;
  int status_ = 0;
  std::string out_;
  ContextPtr ctx_;
  CancelFunc cancel_;
};

// Echoes what it reads until the end.
awaitable<void> ServerEcho(StreamConnPtr c) {
  std::array<uint8_t, 4096> buf{};
  while (true) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!(co_await c->Write(std::span<const uint8_t>(buf.data(), *n)))) break;
  }
  c->Close();
}

// The tweak runs after the defaults are set, so it can replace each of them, and before New, which
// takes the options as they then stand.
ServerHandlerPtr Make(std::function<void(ServerOptions&)> tweak = nullptr) {
  ServerOptions o;
  o.Config.Host = "example.com";
  o.Config.Path = "/p";
  o.Handler = Echo;
  if (tweak) tweak(o);
  auto h = ServerHandler::New(std::move(o));
  EXPECT_TRUE(h.ok());
  return *h;
}

TEST(XhttpServer, ErrorAnswers) {
  // The last two fields have defaults, so a row names a mode or a post limit just where it needs
  // one. A row with a null setup sends no padding: POST gets 400 for that, while OPTIONS is still
  // answered with 200.
  struct Case {
    const char* name;
    std::string method, target, body;
    std::function<void(FakeExchange&)> setup;
    int status;
    const char* message;  // body without the line end, or null
    const char* mode = "";
    const char* post = "";
  };
  auto pad = [](FakeExchange& x) { x.Pad(); };
  // The two 413 rows reach the limit of 5 by different ways: one sends six bytes with no declared
  // length, the other declares 6 and sends none, so it must be refused on the header alone.
  const Case cases[] = {
      {"other host", "POST", "/p/", "", [&](FakeExchange& x) { x.Pad(); x.Mutable().Host = "other.com"; }, 404,
       "404 page not found"},
      {"other path", "POST", "/q/", "", pad, 404, "404 page not found"},
      {"GET with seq", "GET", "/p/S/1", "", pad, 404, "404 page not found"},
      {"unknown mode", "POST", "/p/", "", pad, 404, "404 page not found", "stream-two"},
      {"no padding", "POST", "/p/", "", nullptr, 400, "invalid xpadding"},
      {"short padding", "POST", "/p/", "", [](FakeExchange& x) { x.Pad(99); }, 400, "invalid xpadding"},
      {"seq not a number", "POST", "/p/S/x1", "a", pad, 400, "invalid xhttp seq"},
      {"body too large", "POST", "/p/S/0", "123456", pad, 413, "body too large", "", "5"},
      {"declared too large", "POST", "/p/S/0", "", [](FakeExchange& x) { x.Pad(); x.Mutable().ContentLength = 6; },
       413, "body too large", "", "5"},
      {"packet-up without seq", "POST", "/p/S", "", pad, 404, "404 page not found", "packet-up"},
      {"empty packet", "POST", "/p/S/0", "", pad, 200, nullptr},
      {"OPTIONS", "OPTIONS", "/p/", "", nullptr, 200, nullptr},
  };
  for (const auto& c : cases) {
    // Several rows use session S, so each gets its own handler and starts without sessions.
    auto h = Make([&](ServerOptions& o) {
      o.Config.Mode = c.mode;
      o.Config.ScMaxEachPostBytes = c.post;
    });
    FakeExchange x(c.method, c.target, c.body);
    if (c.setup) c.setup(x);
    Await(h->ServeHTTP(x));
    EXPECT_EQ(x.Code(), c.status) << c.name;
    if (c.message) EXPECT_EQ(x.Out(), std::string(c.message) + "\n") << c.name;
    // The refusals with 400 and 413 must carry these headers as well, so that a browser script of
    // another origin can read them. The 404 answers are left out of this check.
    if (c.status != 404) {
      EXPECT_EQ(GetHeader(x.ResponseHeader(), "Access-Control-Allow-Origin"), "*") << c.name;
      EXPECT_GE(GetHeader(x.ResponseHeader(), "X-Padding").size(), 100u) << c.name;
    }
    if (std::string(c.name) == "empty packet") EXPECT_EQ(GetHeader(x.ResponseHeader(), "Cache-Control"), "no-store");
    if (std::string(c.name) == "OPTIONS") EXPECT_EQ(GetHeader(x.ResponseHeader(), "Access-Control-Allow-Methods"), "*");
  }
}

TEST(XhttpServer, HostComparison) {
  // Case and port don't count. The IPv6 row needs care: the port starts after the closing bracket,
  // so cutting at the first colon would break the address.
  EXPECT_TRUE(SameHost("Example.COM:443", "example.com"));
  EXPECT_TRUE(SameHost("[::1]:8443", "[::1]"));
  EXPECT_FALSE(SameHost("example.org", "example.com"));
  // Another Host gets 404 even with a fallback for other paths.
  bool fellBack = false;
  // The first request has the right path but a foreign Host and must not reach the fallback. The
  // second has the right Host and another path, and gets there without padding.
  auto h = Make([&](ServerOptions& o) {
    o.Fallback = [&](ServerExchange& x) -> awaitable<void> {
      fellBack = true;
      (void)co_await x.WriteHeader(204);
    };
  });
  FakeExchange x("POST", "/p/");
  x.Pad();
  x.Mutable().Host = "other.com";
  Await(h->ServeHTTP(x));
  EXPECT_EQ(x.Code(), 404);
  FakeExchange y("GET", "/elsewhere");
  Await(h->ServeHTTP(y));
  EXPECT_EQ(y.Code(), 204);
  EXPECT_TRUE(fellBack);
}

TEST(XhttpServer, StreamOneEchoes) {
  auto h = Make();
  FakeExchange x("POST", "/p/");
  x.Pad();
  auto up = x.PipeBody();
  // A POST without a session carries both directions in one exchange, so ServeHTTP lasts as long
  // as the connection and has to run beside the test.
  auto served = Start(h->ServeHTTP(x));
  ASSERT_TRUE(Await(up->Write(Bytes("hello"))).ok());
  ASSERT_TRUE(Eventually([&] { return x.Out() == "hello"; }));
  EXPECT_EQ(x.Code(), 200);
  // No Content-Type is set here, unlike the download below, which is marked as an event stream.
  EXPECT_EQ(GetHeader(x.ResponseHeader(), "Content-Type"), "");
  EXPECT_EQ(GetHeader(x.ResponseHeader(), "X-Accel-Buffering"), "no");
  up->Close();  // the echo ends and closes the connection
  testsupport::Get(served);
}

TEST(XhttpServer, PacketUpAndStreamUp) {
  auto h = Make();
  FakeExchange down("GET", "/p/S");
  down.Pad();
  // ServeHTTP holds the exchange by reference, so the test collects each started call with Get
  // before the exchange goes out of scope.
  auto served = Start(h->ServeHTTP(down));
  ASSERT_TRUE(Eventually([&] { return down.Code() == 200; }));
  EXPECT_EQ(GetHeader(down.ResponseHeader(), "Content-Type"), "text/event-stream");
  // The packets are sent in reverse on purpose. Packet 1 is answered with 200 although it can't be
  // delivered yet; once 0 arrives, the echo returns "hello world" on the download.
  for (auto [target, body] : {std::pair{"/p/S/1", "world"}, std::pair{"/p/S/0", "hello "}}) {
    FakeExchange post("POST", target, body);
    post.Pad();
    Await(h->ServeHTTP(post));
    EXPECT_EQ(post.Code(), 200);
  }
  ASSERT_TRUE(Eventually([&] { return down.Out() == "hello world"; }));
  down.End();
  testsupport::Get(served);
  ASSERT_TRUE(Eventually([&] { return h->Sessions() == 0; }));

  // stream-up: a second upload for one session is refused.
  FakeExchange d2("GET", "/p/T");
  d2.Pad();
  auto s2 = Start(h->ServeHTTP(d2));
  // No sequence in the path makes this a stream-up upload, and the pipe keeps its body open.
  // Waiting for "abc" on the download shows that it holds the session's reader before the second
  // upload tries.
  FakeExchange u1("POST", "/p/T");
  u1.Pad();
  auto up = u1.PipeBody();
  auto s3 = Start(h->ServeHTTP(u1));
  ASSERT_TRUE(Await(up->Write(Bytes("abc"))).ok());
  ASSERT_TRUE(Eventually([&] { return d2.Out() == "abc"; }));
  // The upload's answer carries keep-alive padding at once.
  ASSERT_TRUE(Eventually([&] { return u1.Out().size() >= 100; }));
  EXPECT_EQ(u1.Out().substr(0, 100), std::string(100, 'X'));
  FakeExchange u2("POST", "/p/T");
  u2.Pad();
  Await(h->ServeHTTP(u2));
  EXPECT_EQ(u2.Code(), 409);
  EXPECT_EQ(u2.Out(), "uploadQueue.reader already exists\n");
  // Ending the upload ends the echo, and with it the download. The upload's own answer is then
  // ended through its context.
  up->Close();
  testsupport::Get(s2);
  u1.End();
  testsupport::Get(s3);
}

TEST(XhttpServer, Caps) {
  auto h = Make([](ServerOptions& o) {
    o.MaxPendingSessions = 2;
    o.MaxOutOfOrderBytes = 10;
  });
  // Each sequence starts at 1 and no GET is sent, so packets stay held and their sessions stay
  // pending.
  auto post = [&](const char* target, std::string body) {
    FakeExchange x("POST", target, std::move(body));
    x.Pad();
    Await(h->ServeHTTP(x));
    return std::pair{x.Code(), x.Out()};
  };
  EXPECT_EQ(post("/p/A/1", "12345678").first, 200);
  // 8 bytes are held already, and 5 more would make 13 against a cap of 10. The posts to B and C
  // are empty and cost no bytes, so C's 503 comes from the session cap of 2 and not from the byte
  // cap.
  EXPECT_EQ(post("/p/A/2", "12345").first, 503);  // over the out-of-order bytes
  EXPECT_EQ(post("/p/B/1", "").first, 200);
  EXPECT_EQ(post("/p/C/1", "").first, 503);  // a third session waiting for its download
  EXPECT_EQ(h->PendingSessions(), 2u);
}

TEST(XhttpServer, SessionWithoutDownloadIsReaped) {
  // A wait of 20 ms lets the reaper act within the test. The GET is refused with 404 and so isn't
  // a download that could keep session S; both counts must come to zero.
  auto h = Make([](ServerOptions& o) { o.SessionWait = std::chrono::milliseconds(20); });
  FakeExchange x("GET", "/p/S/1");
  x.Pad();
  Await(h->ServeHTTP(x));
  EXPECT_EQ(x.Code(), 404);
  ASSERT_TRUE(Eventually([&] { return h->Sessions() == 0; }));
  EXPECT_EQ(h->PendingSessions(), 0u);
}

}  // namespace
}  // namespace krav::transport::xhttp
