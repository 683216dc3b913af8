// The XHTTP client against our server handler through an in-memory
// transport (requests handed to the handler as they are): every mode and
// the placements of session, sequence, uplink data and padding as round
// trips; the mode rules; the packet-up writer's posts and failures; reuse
// of one transport by many dials.
#include "transport/xhttp/client.hpp"
#include "transport/xhttp/h1.hpp"
#include "transport/xhttp/h2.hpp"
#include "transport/xhttp/server.hpp"

#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace krav::transport::xhttp {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::Eventually;

// One request served by the handler; the answer streams through a pipe.
class LoopExchange : public ServerExchange {
 public:
  // The context is derived from the caller's, so that one exchange can be cancelled without
  // touching the dial it belongs to. A body held in the request is copied to fixed_; otherwise the
  // upload comes from the stream in body_.
  LoopExchange(Request req, StreamConnPtr body, ContextPtr ctx) : req_(std::move(req)), body_(std::move(body)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
    std::tie(out_, in_) = net::deadline::Pipe();
    if (req_.Body) fixed_ = *req_.Body;
  }
  const Request& Req() const override { return req_; }
  // A streamed body takes precedence. A fixed one is handed out from pos_ on, as much as fits: 10
  // bytes read through a 4-byte buffer come as 4, 4, 2 and then EOF. A request with no body gives
  // EOF at once.
  awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b) override {
    if (body_) co_return co_await body_->Read(b);
    if (pos_ >= fixed_.size()) co_return ErrEof();
    size_t n = std::min(b.size(), fixed_.size() - pos_);
    std::memcpy(b.data(), fixed_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Error CloseBody() override { return body_ ? body_->Close() : Error(); }
  Header& ResponseHeader() override { return header_; }
  // The status is stored before the event is closed, because RoundTrip reads status_ and header_
  // as soon as it wakes. The handler must therefore have filled in the headers before this call.
  awaitable<::krav::Status> WriteHeader(int status) override {
    status_ = status;
    headed_->Close();
    co_return ::krav::Status{};
  }
  awaitable<::krav::Status> Write(std::span<const uint8_t> b) override {
    auto w = co_await out_->Write(b);
    if (!w) co_return w.error();
    co_return ::krav::Status{};
  }
  ContextPtr Context() const override { return ctx_; }

  Request req_;
  StreamConnPtr body_;
  std::string fixed_;
  size_t pos_ = 0;
  Header header_;
  // Stays 0 if the handler returns without writing a header, and the client then sees status 0.
  int status_ = 0;
  // Tells RoundTrip that the answer's head is ready. WriteHeader and Serve both close it, and
  // whichever is first wakes the waiter.
  std::shared_ptr<net::deadline::Event> headed_ = std::make_shared<net::deadline::Event>();
  // The two ends of the answer's pipe: the handler writes to out_, the client's response body
  // reads from in_.
  StreamConnPtr out_, in_;
  ContextPtr ctx_;
  CancelFunc cancel_;
};

// Serializes what a wire would: the Host, the URL as text, the headers.
Request OverTheWire(const Request& r) {
  // Built field by field, so that what has no form on a wire, such as the GotConn hook, does not
  // reach the handler.
  Request w;
  w.Method = r.Method;
  // The URL is turned into text and parsed again, so escaping is tested too and the handler gets
  // just the path and query. The "?" is added when there is a query.
  w.URL = *url::ParseURL(r.URL.EscapedPath() + (r.URL.rawQuery.empty() ? "" : "?" + r.URL.rawQuery));
  w.Host = r.Host;
  w.Header = r.Header;
  w.Body = r.Body;
  w.ContentLength = r.ContentLength;
  return w;
}

// Holds a shared pointer to the exchange, since ServeHTTP gets a bare reference and may run on
// long after RoundTrip has returned. Closing headed_ afterwards frees a RoundTrip whose handler
// never wrote a header; closing out_ gives the reader of the answer its end.
awaitable<void> Serve(ServerHandlerPtr h, std::shared_ptr<LoopExchange> x) {
  co_await h->ServeHTTP(*x);
  x->headed_->Close();
  x->out_->Close();
}

class LoopTransport : public RoundTripper {
 public:
  // The counter is optional; tests that don't look at transport closing leave it null.
  explicit LoopTransport(ServerHandlerPtr h, std::shared_ptr<std::atomic<int>> closes = nullptr)
      : h_(std::move(h)), closes_(std::move(closes)) {}
  awaitable<Result<Response>> RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) override {
    // There is no real connection here, so the hook is called with null arguments.
    if (req.GotConn) req.GotConn(nullptr, nullptr);
    auto x = std::make_shared<LoopExchange>(OverTheWire(req), body, ctx);
    // Run beside this call and not awaited: in the streaming modes the handler keeps reading and
    // writing after its header, and waiting for it to finish would block the dial.
    Spawn(Serve(h_, x), "loop exchange");
    // One wakeup serves both the header event and the context's end. It is registered with both
    // before the loop first tests them, and the loop tests again after each wake, so neither
    // signal is lost.
    auto w = net::deadline::Wakeup::New();
    x->headed_->Subscribe(w);
    auto id = ctx->OnDone([w] { w->Notify(); });
    while (!x->headed_->Closed() && !ctx->Done()) co_await w->Wait();
    // Both registrations are taken back, or a long-lived context would keep the callback and its
    // wakeup.
    x->headed_->Unsubscribe(w);
    ctx->RemoveCallback(id);
    // If the header and the cancellation come together, the header wins. Otherwise the exchange is
    // cancelled too, so that the spawned handler does not go on for a caller that has left.
    if (!x->headed_->Closed()) {
      x->cancel_({});
      co_return ErrCanceled();
    }
    Response resp;
    resp.StatusCode = x->status_;
    resp.Status = std::to_string(x->status_);
    resp.Header = x->header_;
    // Closing the answer ends the exchange, as a reset stream would.
    struct Body : StreamConn {
      // Keeps the exchange and its pipe alive for as long as the client holds the response body.
      std::shared_ptr<LoopExchange> x;
      awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await x->in_->Read(b); }
      // The answer flows one way; uplink data goes through the request body.
      awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return ErrClosed(); }
      Error Close() override {
        // Cancelling reaches a handler that is not using the pipe at the moment; closing the pipe
        // stops one that is writing.
        x->cancel_({});
        return x->in_->Close();
      }
    };
    auto b = std::make_shared<Body>();
    b->x = x;
    resp.Body = b;
    co_return resp;
  }
  void CloseTransport() override {
    if (closes_) ++*closes_;
  }

 private:
  ServerHandlerPtr h_;
  std::shared_ptr<std::atomic<int>> closes_;
};

// Sends back what it reads until a read or write fails, the end of the stream included, and then
// closes its side so that the session can finish.
awaitable<void> Echo(StreamConnPtr c) {
  std::array<uint8_t, 8192> buf{};
  while (true) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!(co_await c->Write(std::span<const uint8_t>(buf.data(), *n)))) break;
  }
  c->Close();
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low 8 bits of each number.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes pieces of 10000 bytes, so 200000 bytes take 20 writes. A failure ends it silently; it
// shows up in the reader, which then misses data.
awaitable<void> WriteAll(StreamConnPtr c, std::string data) {
  for (size_t i = 0; i < data.size(); i += 10000) {
    size_t n = std::min<size_t>(10000, data.size() - i);
    if (!(co_await c->Write(Bytes(std::string_view(data).substr(i, n))))) co_return;
  }
}

// Writes data and reads as much back.
awaitable<Result<std::string>> RoundTripData(StreamConnPtr c, std::string data) {
  // The writer must run beside the reader: the server echoes while it receives, and if nobody read
  // the echo, full buffers could stop both directions. It gets its own copy of the data, so it
  // stays valid if this function returns early.
  Spawn(WriteAll(c, data), "writer");
  std::string got(data.size(), '\0');
  // Stops after as many bytes as were sent and does not wait for an end of stream, so the
  // connection stays usable.
  auto st = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (!st.ok()) co_return st.error();
  co_return got;
}

struct Shape {
  const char* name;
  const char* mode;
  // Changes the default config for this shape; null leaves the defaults.
  std::function<void(Config&)> set;
};

TEST(XhttpClient, ModesAndPlacementsRoundTrip) {
  auto same = [](std::function<void(Config&)> f) { return f; };
  const Shape shapes[] = {
      {"stream-one", "stream-one", nullptr},
      {"stream-up", "stream-up", nullptr},
      {"packet-up", "packet-up", nullptr},
      {"session in query", "packet-up", same([](Config& c) { c.SessionPlacement = "query"; c.SeqPlacement = "query"; })},
      {"session in cookie", "packet-up", same([](Config& c) { c.SessionPlacement = "cookie"; c.SeqPlacement = "cookie"; })},
      {"session in header", "stream-up", same([](Config& c) { c.SessionPlacement = "header"; c.SeqPlacement = "header"; })},
      {"seq in header", "packet-up", same([](Config& c) { c.SeqPlacement = "header"; c.SeqKey = "X-N"; })},
      {"data in header", "packet-up", same([](Config& c) { c.UplinkDataPlacement = "header"; c.UplinkDataKey = "d"; c.ScMaxEachPostBytes = "3000"; })},
      {"data in cookie", "packet-up", same([](Config& c) { c.UplinkDataPlacement = "cookie"; c.UplinkDataKey = "d"; c.ScMaxEachPostBytes = "2000"; })},
      {"data auto", "packet-up", same([](Config& c) { c.UplinkDataPlacement = "auto"; c.UplinkDataKey = "d"; })},
      {"padding obfs header tokenish", "stream-up", same([](Config& c) {
         c.XPaddingObfsMode = true; c.XPaddingPlacement = "header"; c.XPaddingHeader = "X-Pad"; c.XPaddingMethod = "tokenish"; })},
      {"padding obfs cookie", "packet-up", same([](Config& c) {
         c.XPaddingObfsMode = true; c.XPaddingPlacement = "cookie"; c.XPaddingKey = "pp"; })},
      {"padding obfs query tokenish", "stream-one", same([](Config& c) {
         c.XPaddingObfsMode = true; c.XPaddingPlacement = "query"; c.XPaddingKey = "pp"; c.XPaddingMethod = "tokenish"; })},
      {"padding obfs queryInHeader", "packet-up", same([](Config& c) {
         // This placement needs both names: the header that carries the padding and the query key
         // within it.
         c.XPaddingObfsMode = true; c.XPaddingPlacement = "queryInHeader"; c.XPaddingKey = "pp"; c.XPaddingHeader = "X-Ref"; })},
  };
  for (const auto& s : shapes) {
    Config cfg;
    cfg.Host = "example.com";
    cfg.Path = "/p";
    if (s.set) s.set(cfg);
    ServerOptions o;
    o.Config = cfg;  // both ends read the shared fields alike
    // Under "auto" the server accepts all three client modes of the table, so the mode is set in
    // the client's copy alone.
    o.Config.Mode = "auto";
    o.Handler = Echo;
    auto h = ServerHandler::New(o);
    ASSERT_TRUE(h.ok()) << s.name;
    auto handler = *h;
    auto client_cfg = std::make_shared<Config>(cfg);
    client_cfg->Mode = s.mode;
    // The maker captures the handler by value, so each transport it makes shares ownership of it
    // and leads to the same sessions.
    auto c = Client::New(client_cfg, [handler] { return std::make_shared<LoopTransport>(handler); }, nullptr, false);
    ASSERT_TRUE(c.ok()) << s.name << ": " << c.error().Message();
    auto conn = Await((*c)->Dial(Context::Background()));
    ASSERT_TRUE(conn.ok()) << s.name << ": " << conn.error().Message();
    // Large enough to need many posts in the limited shapes: at 3000 bytes a post, at least 67,
    // which must be put back in order by their sequence numbers.
    const std::string data = Random(200000, 11);
    auto got = Await(RoundTripData(*conn, data));
    ASSERT_TRUE(got.ok()) << s.name << ": " << got.error().Message();
    EXPECT_TRUE(*got == data) << s.name;
    (*conn)->Close();
    (*c)->Close();
    // The server drops a session some time after the close, so the count is polled. Each shape has
    // its own handler, and a leftover session is therefore its own.
    ASSERT_TRUE(Eventually([&] { return handler->Sessions() == 0; })) << s.name;
  }
}

TEST(XhttpClient, ModeRules) {
  struct Case {
    const char* mode;
    bool download, reality;
    const char* want;  // mode, or the error
  };
  // An empty mode counts as "auto", which gives packet-up without reality. With reality it gives
  // stream-one, or stream-up when the download has a config of its own, since a single request
  // cannot be split over two places. Names are matched by case, so "AUTO" is refused.
  const Case cases[] = {
      {"", false, false, "packet-up"},
      {"auto", true, false, "packet-up"},
      {"auto", false, true, "stream-one"},
      {"auto", true, true, "stream-up"},
      {"AUTO", false, false, "xhttp mode AUTO is not implemented yet"},
      {"stream-up", false, false, "stream-up"},
  };
  for (const auto& k : cases) {
    auto cfg = std::make_shared<Config>();
    cfg->Host = "h";
    cfg->Mode = k.mode;
    // An empty config is enough: its presence is what counts for the choice of mode.
    if (k.download) cfg->DownloadConfig = std::make_shared<Config>();
    // The makers return null transports, which does no harm because nothing is dialled and just
    // the chosen mode is read.
    auto c = Client::New(cfg, [] { return RoundTripperPtr(); }, [] { return RoundTripperPtr(); }, k.reality);
    if (c.ok()) EXPECT_EQ((*c)->Mode(), k.want);
    else EXPECT_EQ(c.error().Message(), k.want);
  }
  auto cfg = std::make_shared<Config>();
  cfg->ReuseConfig = ReuseConfig{};
  cfg->DownloadConfig = std::make_shared<Config>();
  auto c = Client::New(cfg, [] { return RoundTripperPtr(); }, nullptr, false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "xhttp: download manager requires download transport maker");
  // Both are cleared so that the next error can come from nothing but the interval. It is reported
  // even with a null transport maker.
  cfg->ReuseConfig.reset();
  cfg->DownloadConfig.reset();
  cfg->ScMinPostsIntervalMs = "0";
  EXPECT_EQ(Client::New(cfg, nullptr, nullptr, false).error().Message(),
            "invalid sc-min-posts-interval-ms: must be greater than zero");
}

// Posts answered by a script: their sizes, numbers and a failing status.
class ScriptedPosts : public RoundTripper {
 public:
  // How many posts succeed before the failures begin: 0 makes the first post fail, 2 would fail
  // the third and later ones, and -1 never fails.
  int fail_from = -1;
  // Guards posts, which the writer's coroutines fill while the test polls Count().
  std::mutex mu;
  std::vector<std::pair<std::string, size_t>> posts;  // path, payload size
  awaitable<Result<Response>> RoundTrip(ContextPtr, Request req, StreamConnPtr) override {
    Response r;
    {
      std::lock_guard lk(mu);
      posts.emplace_back(req.URL.path, req.Body ? req.Body->size() : 0);
      // Tested after the post was recorded, so size() already includes the current one: with
      // fail_from 0 the first post gives 1 > 0 and gets the 404.
      r.StatusCode = fail_from >= 0 && int(posts.size()) > fail_from ? 404 : 200;
    }
    r.Status = r.StatusCode == 200 ? "200 OK" : "404 Not Found";
    co_return r;
  }
  void CloseTransport() override {}
  size_t Count() {
    std::lock_guard lk(mu);
    return posts.size();
  }
};

TEST(XhttpClient, PacketUpWriter) {
  auto cfg = std::make_shared<Config>();
  cfg->Host = "h";
  cfg->Path = "/p";
  auto posts = std::make_shared<ScriptedPosts>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Post size 1000, a fixed 1 ms between posts (both ends of the range are 1) and session "S",
  // which appears in the paths below as /p/S/ followed by the sequence number.
  auto w = std::make_shared<PacketUpWriter>(ctx, cancel, cfg, 1000, Range{1, 1}, "S", posts);
  // 2.5 post sizes: two full posts are made before the write returns (the
  // rest may follow on its 1 ms timer before the count is read).
  auto n = Await(w->Write(Bytes(std::string(2500, 'a'))));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2500u);
  EXPECT_GE(posts->Count(), 2u);
  ASSERT_TRUE(Eventually([&] { return posts->Count() == 3; }));
  // The 2500 bytes are cut into 1000, 1000 and 500, numbered from 0 in the order written.
  EXPECT_EQ(posts->posts[0], (std::pair<std::string, size_t>{"/p/S/0", 1000}));
  EXPECT_EQ(posts->posts[1], (std::pair<std::string, size_t>{"/p/S/1", 1000}));
  EXPECT_EQ(posts->posts[2], (std::pair<std::string, size_t>{"/p/S/2", 500}));

  // After a 404 every write fails with the status error.
  auto bad = std::make_shared<ScriptedPosts>();
  bad->fail_from = 0;
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto w2 = std::make_shared<PacketUpWriter>(ctx2, cancel2, cfg, 10, Range{1, 1}, "S", bad);
  // This write succeeds although its post will get a 404: one byte is below the post size of 10,
  // so the write returns without waiting for the answer.
  ASSERT_TRUE(Await(w2->Write(Bytes("x"))).ok());
  ASSERT_TRUE(Eventually([&] { return bad->Count() == 1; }));
  Result<size_t> after = size_t(0);
  // A count of 1 shows that the post was made, not that the writer has dealt with its answer.
  // Writes are therefore repeated until one fails.
  ASSERT_TRUE(Eventually([&] {
    after = Await(w2->Write(Bytes("y")));
    return !after.ok();
  }));
  EXPECT_EQ(after.error().Message(), "xhttp packet-up bad status: 404 Not Found");
  Await(w2->Close());
  Await(w->Close());

  // A post size drawn as 0 is raised to 1: each byte its own post.
  auto ones = std::make_shared<ScriptedPosts>();
  auto [ctx3, cancel3] = Context::WithCancel(Context::Background());
  auto w3 = std::make_shared<PacketUpWriter>(ctx3, cancel3, cfg, 0, Range{1, 1}, "S", ones);
  ASSERT_TRUE(Await(w3->Write(Bytes("abc"))).ok());
  // Close waits until the buffered bytes are posted, which is why the count can be checked right
  // after it without polling.
  Await(w3->Close());
  ASSERT_EQ(ones->Count(), 3u);
  EXPECT_EQ(ones->posts[2], (std::pair<std::string, size_t>{"/p/S/2", 1}));
}

TEST(XhttpClient, ReuseCarriesDialsOverOneTransport) {
  ServerOptions o;
  o.Config.Host = "example.com";
  o.Handler = Echo;
  auto handler = *ServerHandler::New(o);
  // made counts the transports created, closes the ones shut down; together they show whether
  // dials shared one and when it was given up.
  auto made = std::make_shared<std::atomic<int>>(0);
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto cfg = std::make_shared<Config>();
  cfg->Host = "example.com";
  cfg->Mode = "stream-up";
  // Reuse is switched on by the presence of this config; its default limits leave room for the
  // three dials below.
  cfg->ReuseConfig = ReuseConfig{};
  auto c = Client::New(cfg, [handler, made, closes] {
    ++*made;
    return std::make_shared<LoopTransport>(handler, closes);
  }, nullptr, false);
  ASSERT_TRUE(c.ok());
  // Holds the connections open, so the three dials are live on the transport at the same time and
  // do not merely follow one another.
  std::vector<StreamConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto conn = Await((*c)->Dial(Context::Background()));
    ASSERT_TRUE(conn.ok());
    auto got = Await(RoundTripData(*conn, "dial " + std::to_string(i)));
    ASSERT_TRUE(got.ok());
    conns.push_back(*conn);
  }
  EXPECT_EQ(made->load(), 1);
  for (auto& conn : conns) conn->Close();
  EXPECT_EQ(closes->load(), 0);  // idle, kept for the next dial
  (*c)->Close();
  // Closing the client is what gives up the idle transport, exactly once.
  EXPECT_EQ(closes->load(), 1);
}

// Turns the TCP connection into the general stream pointer that DialRawFunc has to return.
awaitable<Result<StreamConnPtr>> Connect(AddrPort a) {
  auto c = co_await net::socket::TcpConn::Connect(a);
  if (!c) co_return c.error();
  co_return StreamConnPtr(*c);
}

// Runs until closing the listener makes Accept fail. It works on shared pointers, so it can
// outlast the H2cServer that started it. A connection is counted before it is served, and so
// before the client can get an answer over it.
awaitable<void> AcceptLoop(std::shared_ptr<net::socket::TcpListener> l, ServerHandlerPtr h,
                           std::shared_ptr<std::atomic<int>> accepted, bool h1) {
  while (true) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    ++*accepted;
    if (h1) Spawn(ServeH1(*c, h), "h1 conn");
    else Spawn(ServeH2(*c, h), "h2c conn");
  }
}

// Our handler behind HTTP/2 with prior knowledge (or HTTP/1.1) on a
// loopback port; it counts the TCP connections it accepted.
class H2cServer {
 public:
  explicit H2cServer(ServerHandlerPtr h, bool h1 = false) : h1_(h1), listener_(testsupport::ListenLoopback()) {
    addr = *listener_->Addr()->GetAddrPort();
    Spawn(AcceptLoop(listener_, std::move(h), accepted, h1), "h2c accept");
  }
  // Ends the accept loop; connections already accepted are served on by their own coroutines.
  ~H2cServer() { listener_->Close(); }
  // The returned maker holds copies of the address and the protocol flag, not a pointer to this
  // object.
  TransportMaker Maker() const {
    auto a = addr;
    const bool h1 = h1_;
    return [a, h1] {
      DialRawFunc dial = [a](ContextPtr) { return Connect(a); };
      // Passes the connection through unchanged, so both protocols run in plain text. With no TLS
      // handshake to settle the protocol, the list given to NewTransport decides: "http/1.1" for
      // HTTP/1.1, an empty list for HTTP/2.
      WrapTLSFunc tls = [](ContextPtr, StreamConnPtr c, bool) -> awaitable<Result<StreamConnPtr>> { co_return c; };
      return NewTransport(dial, tls, nullptr, h1 ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{},
                          std::chrono::seconds(-1));
    };
  }
  AddrPort addr;
  // Shared with the accept loop, which may still be using it when the server object is gone.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);

 private:
  bool h1_;
  std::shared_ptr<net::socket::TcpListener> listener_;
};

TEST(XhttpH2c, EveryModeCarriesAMebibyteEachWay) {
  // Two protocols by three modes make six runs, each with its own handler, listener and client, so
  // no connection or session carries over.
  for (bool h1 : {false, true})
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(h1 ? "HTTP/1.1" : "h2c");
    ServerOptions o;
    o.Config.Host = "example.com";
    o.Config.Path = "/x";
    o.Handler = Echo;
    auto handler = *ServerHandler::New(o);
    H2cServer server(handler, h1);
    auto cfg = std::make_shared<Config>();
    cfg->Host = "example.com";
    cfg->Path = "/x";
    cfg->Mode = mode;
    auto c = Client::New(cfg, server.Maker(), nullptr, false);
    ASSERT_TRUE(c.ok());
    auto conn = Await((*c)->Dial(Context::Background()));
    ASSERT_TRUE(conn.ok()) << mode << ": " << conn.error().Message();
    // 1048576 bytes, about sixteen times HTTP/2's default flow control window of 65535, so a
    // window that is not renewed would stall the transfer.
    const std::string data = Random(1 << 20, 5);
    auto got = Await(RoundTripData(*conn, data));
    ASSERT_TRUE(got.ok()) << mode << ": " << got.error().Message();
    EXPECT_TRUE(*got == data) << mode;
    (*conn)->Close();
    (*c)->Close();
    ASSERT_TRUE(Eventually([&] { return handler->Sessions() == 0; })) << mode;
  }
}

TEST(XhttpH2c, ReuseCountedAtTheServer) {
  ServerOptions o;
  o.Config.Host = "example.com";
  o.Handler = Echo;
  auto handler = *ServerHandler::New(o);
  H2cServer server(handler);
  auto cfg = std::make_shared<Config>();
  cfg->Host = "example.com";
  cfg->Mode = "stream-up";
  cfg->ReuseConfig = ReuseConfig{};
  auto c = Client::New(cfg, server.Maker(), nullptr, false);
  ASSERT_TRUE(c.ok());
  std::vector<StreamConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto conn = Await((*c)->Dial(Context::Background()));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto got = Await(RoundTripData(*conn, "dial " + std::to_string(i)));
    ASSERT_TRUE(got.ok());
    conns.push_back(*conn);
  }
  // Three open stream-up sessions, with their separate upload and download requests, are carried
  // as streams of a single TCP connection.
  EXPECT_EQ(server.accepted->load(), 1);
  for (auto& conn : conns) conn->Close();
  (*c)->Close();
}

// Packet-up over HTTP/1.1: the posts of a connection go one after another
// on one kept-alive connection beside the download's.
TEST(XhttpH1, PacketPostsShareOneKeptConnection) {
  ServerOptions o;
  o.Config.Host = "example.com";
  o.Handler = Echo;
  auto handler = *ServerHandler::New(o);
  H2cServer server(handler, true);
  auto cfg = std::make_shared<Config>();
  cfg->Host = "example.com";
  cfg->Mode = "packet-up";
  cfg->ScMaxEachPostBytes = "10000";
  auto c = Client::New(cfg, server.Maker(), nullptr, false);
  ASSERT_TRUE(c.ok());
  auto conn = Await((*c)->Dial(Context::Background()));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // At 10000 bytes a post this takes at least 10 posts. The download occupies its HTTP/1.1
  // connection for the whole session, so the posts need a second one; without keep-alive each post
  // would add another to the count.
  const std::string data = Random(100000, 9);
  auto got = Await(RoundTripData(*conn, data));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == data);
  EXPECT_EQ(server.accepted->load(), 2);  // the download's and the posts'
  (*conn)->Close();
  (*c)->Close();
}

// Answers one request per connection as if it would keep it, then drops it.
awaitable<void> AnswerOnceThenDrop(StreamConnPtr c, std::shared_ptr<std::atomic<int>> answered) {
  std::string head;
  std::array<uint8_t, 4096> buf{};
  // The whole text gathered so far is searched, because the blank line that ends the head may be
  // split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) {
      c->Close();
      co_return;
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The length lets the client finish the answer without waiting for the close. No "Connection:
  // close" is sent, so by HTTP/1.1 rules the client may keep the connection.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ++*answered;  // before the answer: the client may count once it has it
  (void)co_await c->Write(Bytes(answer));
  c->Close();
}

awaitable<void> AcceptDropping(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<std::atomic<int>> answered,
                               std::shared_ptr<std::atomic<int>> accepted) {
  while (true) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    ++*accepted;
    Spawn(AnswerOnceThenDrop(*c, answered), "drop after one");
  }
}

// Returns the status and body as one string, such as "200 ok". The body is read to its end before
// it is closed, since an HTTP/1.1 connection can be used again only after the whole answer has
// been taken off it.
awaitable<Result<std::string>> PostOnce(RoundTripperPtr t, std::string payload) {
  Request req;
  req.Method = "POST";
  req.URL = *url::ParseURL("/p/S/0");
  req.Host = "example.com";
  // The payload is a string and not a stream, so the transport still has all of it when the post
  // must be sent again on a new connection.
  req.Body = payload;
  auto resp = co_await t->RoundTrip(Context::Background(), std::move(req), nullptr);
  if (!resp) co_return resp.error();
  std::string body;
  std::array<uint8_t, 64> buf{};
  while (true) {
    auto n = co_await resp->Body->Read(buf);
    if (!n) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  resp->Body->Close();
  co_return std::to_string(resp->StatusCode) + " " + body;
}

// A kept connection the server dropped meanwhile: the next post goes again
// on a new one.
TEST(XhttpH1, KeptConnectionDroppedByTheServer) {
  auto l = testsupport::ListenLoopback();
  auto a = *l->Addr()->GetAddrPort();
  auto answered = std::make_shared<std::atomic<int>>(0), accepted = std::make_shared<std::atomic<int>>(0);
  Spawn(AcceptDropping(l, answered, accepted), "dropping accept");
  DialRawFunc dial = [a](ContextPtr) { return Connect(a); };
  WrapTLSFunc tls = [](ContextPtr, StreamConnPtr c, bool) -> awaitable<Result<StreamConnPtr>> { co_return c; };
  auto t = NewH1Transport(dial, tls);
  // The first post opens a connection; the second and third find the kept one closed by the server
  // and must succeed without the caller seeing an error.
  for (int i = 0; i < 3; ++i) {
    auto got = Await(PostOnce(t, "data"));
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().Message();
    EXPECT_EQ(*got, "200 ok");
  }
  // Three answers over three connections: each connection answered once, and no post was answered
  // twice.
  EXPECT_EQ(answered->load(), 3);
  EXPECT_EQ(accepted->load(), 3);
  t->CloseTransport();
  l->Close();
}

}  // namespace
}  // namespace krav::transport::xhttp
