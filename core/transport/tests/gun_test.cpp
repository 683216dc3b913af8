// The gRPC tunnel and the HTTP/2 layer under it, on loopback: the message
// format, the path rule, the pool rules as one table, our client against
// our server (paths, fallback, deadlines, writes after the handler),
// redialling after the HTTP/2 connection went, the h2 stream transport,
// deadlines on HTTP/2 streams and writes sharing flushes.
#include "transport/gun/gun.hpp"
#include "transport/h2/h2.hpp"
#include "transport/h2/h2conn.hpp"

#include "common/lanes.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace krav::transport::gun {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::ListenLoopback;
using testsupport::Text;

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02X}", c);
  return out;
}

TEST(GunTest, MessageFormat) {
  uint8_t one = 0x41;
  EXPECT_EQ(Hex(EncodeMessage({&one, 1})), "00000000030A0141");
  std::vector<uint8_t> big(200, 7);
  auto m = EncodeMessage(big);
  ASSERT_EQ(m.size(), 8u + 200);
  EXPECT_EQ(Hex(std::span(m).subspan(0, 8)), "00000000CB0AC801");
  EXPECT_EQ(m[4], 203);
  EXPECT_EQ(m[6], 0xC8);
  EXPECT_EQ(m[7], 0x01);
}

TEST(GunTest, PathRule) {
  EXPECT_EQ(ServicePath("", true), "/GunService/Tun");
  EXPECT_EQ(ServicePath("abc", true), "/abc/Tun");
  EXPECT_EQ(ServicePath("/x/y", true), "/x/y");
  EXPECT_EQ(ServicePath("abc", false), "/abc/Tun");
}

// Transports whose dial never succeeds: only the counts matter here.
struct Pool {
  std::vector<TransportPtr> made;
  std::unique_ptr<Client> client;
  std::vector<ConnPtr> open;
  Pool(int maxConnections, int minStreams, int maxStreams) {
    client = std::make_unique<Client>(maxConnections, minStreams, maxStreams, [this] {
      DialFunc dial = [](ContextPtr) -> awaitable<Result<StreamConnPtr>> { co_return Error::New("no dial"); };
      made.push_back(NewTransport(dial, std::nullopt, Config{}));
      return made.back();
    });
  }
  // The index of the transport the next stream went to.
  int Next() {
    auto t = client->getTransport();
    open.push_back(t->Dial());
    for (size_t i = 0; i < made.size(); ++i)
      if (made[i] == t) return int(i);
    return -1;
  }
  ~Pool() {
    for (auto& c : open) (void)c->Close();
    (void)client->Close();
  }
};

TEST(GunTest, PoolRules) {
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    std::vector<int> picks;  // transport index of streams 1, 2, ...
  } cases[] = {
      {"one shared connection", 1, 0, 0, {0, 0, 0, 0}},
      {"max-connections 2, min-streams 3", 2, 3, 0, {0, 0, 0, 1, 1, 1, 0}},
      {"max-streams 2 only", 0, 0, 2, {0, 0, 1, 1, 2}},
      {"no limit at all: a busy pool grows", 0, 0, 0, {0, 1, 2}},
      {"max-connections wins over max-streams", 2, 0, 1, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.maxConnections, c.minStreams, c.maxStreams);
    std::vector<int> got;
    for (size_t i = 0; i < c.picks.size(); ++i) got.push_back(pool.Next());
    EXPECT_EQ(got, c.picks);
  }
  // Idle transports are used first.
  Pool pool(0, 0, 0);
  EXPECT_EQ(pool.Next(), 0);
  EXPECT_EQ(pool.Next(), 1);
  (void)pool.open[0]->Close();
  EXPECT_EQ(pool.Next(), 0);
}

// An HTTP/2 server on loopback that serves every connection with handler.
class Server {
 public:
  explicit Server(HttpHandler handler) : listener_(ListenLoopback()) {
    Spawn(loop(listener_, std::move(handler), accepted_, conns_), "test h2 server");
  }
  ~Server() { (void)listener_->Close(); }
  AddrPort Addr() const { return *listener_->Addr()->GetAddrPort(); }
  int Accepted() const { return accepted_->load(); }
  // Ends every connection accepted so far from the server's side.
  void DropConnections() {
    std::lock_guard l(conns_->mu);
    for (auto& c : conns_->list) (void)c->Close();
  }

 private:
  struct Conns {
    std::mutex mu;
    std::vector<StreamConnPtr> list;
  };
  static awaitable<void> loop(std::shared_ptr<net::socket::TcpListener> l, HttpHandler handler,
                              std::shared_ptr<std::atomic<int>> accepted, std::shared_ptr<Conns> conns) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      accepted->fetch_add(1);
      {
        std::lock_guard g(conns->mu);
        conns->list.push_back(*c);
      }
      Spawn(h2::Serve(*c, handler), "test h2 conn");
    }
  }
  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Conns> conns_ = std::make_shared<Conns>();
};

awaitable<void> Echo(StreamConnPtr c) {
  uint8_t buf[16384];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n.ok()) co_return;
    auto w = co_await c->Write({buf, *n});
    if (!w.ok()) co_return;
  }
}

// HTTP/2 servers refuse a request without authority.
Config HostOnly() {
  Config c;
  c.Host = "example.test";
  return c;
}

DialFunc DialTo(AddrPort to) {
  return [to](ContextPtr) -> awaitable<Result<StreamConnPtr>> {
    auto c = co_await net::socket::TcpConn::Connect(to);
    if (!c.ok()) co_return c.error();
    co_return StreamConnPtr(*c);
  };
}

awaitable<Result<std::string>> RoundTrip(StreamConnPtr c, std::string data) {
  auto w = co_await c->Write(Bytes(data));
  if (!w.ok()) co_return w.error();
  std::string out(data.size(), '\0');
  auto st = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!st.ok()) co_return st.error();
  co_return out;
}

TEST(GunTest, ClientAndServerByPath) {
  for (std::string name : {"", "abc", "/x/y"}) {
    SCOPED_TRACE(name);
    Server server(NewServerHandler(name.empty() ? "GunService" : name, &Echo));
    Config cfg;
    cfg.ServiceName = name;
    cfg.Host = "example.test";
    auto t = NewTransport(DialTo(server.Addr()), std::nullopt, cfg);
    auto c = t->Dial();
    std::string data = std::string(100000, 'z') + "end";
    auto r = Await(RoundTrip(c, data));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, data);
    EXPECT_EQ(t->Count(), 1);
    (void)c->Close();
    EXPECT_EQ(t->Count(), 0);
    (void)t->Close();
  }
}

TEST(GunTest, OtherPathsGoToTheFallback) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  HttpHandler fallback = [seen](h2::StreamPtr st) -> awaitable<void> {
    seen->fetch_add(1);
    (void)st->Respond({{":status", "404"}});
    co_return;
  };
  Server server(NewServerHandler("abc", &Echo, fallback));
  Config cfg = HostOnly();
  cfg.ServiceName = "other";
  auto t = NewTransport(DialTo(server.Addr()), std::nullopt, cfg);
  auto c = t->Dial();
  std::vector<uint8_t> buf(10);
  auto r = Await(c->Read(buf));
  EXPECT_FALSE(r);
  EXPECT_EQ(seen->load(), 1);
  (void)t->Close();
}

TEST(GunTest, GoneConnectionIsDialledAnew) {
  Server server(NewServerHandler("GunService", &Echo));
  auto t = NewTransport(DialTo(server.Addr()), std::nullopt, HostOnly());
  auto c1 = t->Dial();
  auto r1 = Await(RoundTrip(c1, "one"));
  ASSERT_TRUE(r1) << r1.error().Message();
  server.DropConnections();
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE(Await(c1->Read(buf)));  // the stream ended with its connection
  auto c2 = t->Dial();
  auto r = Await(RoundTrip(c2, "two"));
  ASSERT_TRUE(r) << r.error().Message();
  for (int i = 0; i < 2000 && server.Accepted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.Accepted(), 2);
  (void)t->Close();
}

// A server that sends its SETTINGS (and a GOAWAY when asked) and then
// nothing at all.
class RawServer {
 public:
  explicit RawServer(bool goaway) : listener_(ListenLoopback()) {
    Spawn(loop(listener_, goaway, accepted_), "test raw h2 server");
  }
  ~RawServer() { (void)listener_->Close(); }
  AddrPort Addr() const { return *listener_->Addr()->GetAddrPort(); }
  int Accepted() const { return accepted_->load(); }

 private:
  static awaitable<void> serve(StreamConnPtr c, bool goaway) {
    std::vector<uint8_t> frames = {0, 0, 0, 4, 0, 0, 0, 0, 0};  // SETTINGS
    if (goaway) frames.insert(frames.end(), {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    (void)co_await c->Write(frames);
    uint8_t buf[4096];
    while ((co_await c->Read(buf)).ok()) {
    }
    (void)c->Close();
  }
  static awaitable<void> loop(std::shared_ptr<net::socket::TcpListener> l, bool goaway,
                              std::shared_ptr<std::atomic<int>> accepted) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      accepted->fetch_add(1);
      Spawn(serve(*c, goaway), "test raw h2 conn");
    }
  }
  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// After a GOAWAY or an unanswered PING the next stream dials anew.
TEST(GunTest, GoawayAndFailedPingAreDialledAnew) {
  for (bool goaway : {true, false}) {
    SCOPED_TRACE(goaway ? "GOAWAY" : "PING");
    RawServer server(goaway);
    Config cfg = HostOnly();
    cfg.PingInterval = goaway ? 0 : 1;
    cfg.PingTimeout = std::chrono::seconds(1);
    auto t = NewTransport(DialTo(server.Addr()), std::nullopt, cfg);
    auto c1 = t->Dial();
    std::vector<uint8_t> buf(4);
    EXPECT_FALSE(Await(c1->Read(buf)));  // refused, or ended with its connection
    auto s = Await(t->session());
    ASSERT_TRUE(s) << s.error().Message();
    // The server counts the connection when its accept task runs.
    for (int i = 0; i < 2000 && server.Accepted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.Accepted(), 2);
    (void)c1->Close();
    (void)t->Close();
  }
}

TEST(GunTest, DeadlineInThePastCloses) {
  Server server(NewServerHandler("GunService", &Echo));
  auto t = NewTransport(DialTo(server.Addr()), std::nullopt, HostOnly());
  auto c = t->Dial();
  ASSERT_TRUE(Await(RoundTrip(c, "x")));
  (void)c->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE(Await(c->Read(buf)));
  EXPECT_EQ(t->Count(), 0);
  (void)t->Close();
}

TEST(GunTest, WritesAfterTheHandlerFail) {
  auto kept = std::make_shared<StreamConnPtr>();
  auto done = std::make_shared<std::promise<void>>();
  ConnHandler handler = [kept, done](StreamConnPtr c) -> awaitable<void> {
    *kept = c;
    done->set_value();
    co_return;
  };
  Server server(NewServerHandler("GunService", handler));
  auto t = NewTransport(DialTo(server.Addr()), std::nullopt, HostOnly());
  auto c = t->Dial();
  ASSERT_TRUE(Await(c->Write(Bytes("hi"))));
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(testsupport::kWait), std::future_status::ready);
  // The handler has returned once the client sees the end of the response.
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE(Await(c->Read(buf)));
  auto w = Await((*kept)->Write(Bytes("late")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "use of closed network connection");
  (void)t->Close();
}

// h2: a PUT whose first read and first write race opens one request.
TEST(H2Test, StreamTransportOpensOneRequest) {
  auto requests = std::make_shared<std::atomic<int>>(0);
  HttpHandler echo = [requests](h2::StreamPtr st) -> awaitable<void> {
    requests->fetch_add(1);
    EXPECT_EQ(h2::Get(st->RequestHeaders(), ":method"), "PUT");
    EXPECT_EQ(h2::Get(st->RequestHeaders(), "accept-encoding"), "identity");
    (void)st->Respond({{":status", "200"}});
    co_await Echo(st);
  };
  Server server(echo);
  auto tcp = Await(net::socket::TcpConn::Connect(server.Addr()));
  ASSERT_TRUE(tcp);
  auto c = Await(h2::StreamH2Conn(Context::Background(), *tcp, {{"a.test", "b.test", "c.test"}, "/h2"}));
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<uint8_t> buf(5);
  auto reader = testsupport::Start(net::ReadFull(**c, buf));
  auto w = Await((*c)->Write(Bytes("hello")));
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(testsupport::Get(reader));
  EXPECT_EQ(Text(buf), "hello");
  EXPECT_EQ(requests->load(), 1);
  (void)(*c)->Close();
}

// A read deadline fails the read it cuts short, not the stream: once it is
// cleared, what the client sends next is read (the core's tunnel cuts its
// early-byte peek short this way when the dial is done first).
TEST(H2Test, ReadDeadlineFailsOnlyThatRead) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // from the read's start
  };
  const Case cases[] = {{"passed before the read", std::chrono::milliseconds(-1)},
                        {"passing while the read waits", std::chrono::milliseconds(20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto firstRead = std::make_shared<std::atomic<int>>(0);  // 1: it timed out, -1: anything else
    HttpHandler handler = [firstRead, deadline = c.deadline](h2::StreamPtr st) -> awaitable<void> {
      (void)st->Respond({{":status", "200"}});
      std::vector<uint8_t> b(100);
      (void)st->SetReadDeadline(Clock::now() + deadline);
      auto first = co_await st->Read(b);
      firstRead->store(!first.ok() && first.error().Is(ErrTimeout()) ? 1 : -1);
      (void)st->SetReadDeadline(TimePoint{});
      co_await Echo(st);
    };
    Server server(handler);
    auto tcp = Await(net::socket::TcpConn::Connect(server.Addr()));
    ASSERT_TRUE(tcp);
    auto session = h2::Session::Client(*tcp);
    ASSERT_TRUE(session.ok()) << session.error().Message();
    auto s = (*session)->Open({{":method", "POST"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(Await((*s)->ResponseHeaders()).ok());
    ASSERT_TRUE(testsupport::Eventually([&] { return firstRead->load() != 0; }));
    EXPECT_EQ(firstRead->load(), 1);
    ASSERT_TRUE(Await((*s)->Write(Bytes("ping"))).ok());
    ASSERT_FALSE((*s)->CloseWrite());
    std::string back;
    std::vector<uint8_t> b(16);
    for (;;) {
      auto n = Await((*s)->Read(b));
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().Message();
        break;
      }
      back.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    EXPECT_EQ(back, "ping");
    (*session)->Close();
  }
}

// Each stream picks one of the hosts; many streams use them all.
TEST(H2Test, HostsSpreadOverStreams) {
  auto seen = std::make_shared<std::mutex>();
  auto hosts = std::make_shared<std::set<std::string>>();
  HttpHandler record = [seen, hosts](h2::StreamPtr st) -> awaitable<void> {
    {
      std::lock_guard l(*seen);
      hosts->insert(h2::Get(st->RequestHeaders(), ":authority"));
    }
    (void)st->Respond({{":status", "200"}});
    co_await Echo(st);
  };
  Server server(record);
  for (int i = 0; i < 40; ++i) {
    auto tcp = Await(net::socket::TcpConn::Connect(server.Addr()));
    ASSERT_TRUE(tcp);
    auto c = Await(h2::StreamH2Conn(Context::Background(), *tcp, {{"a.test", "b.test", "c.test"}, "/h2"}));
    ASSERT_TRUE(c);
    std::vector<uint8_t> buf(1);
    ASSERT_TRUE(Await((*c)->Write(Bytes("x"))));
    ASSERT_TRUE(Await(net::ReadFull(**c, buf)));
    (void)(*c)->Close();
  }
  std::lock_guard l(*seen);
  EXPECT_EQ(*hosts, (std::set<std::string>{"a.test", "b.test", "c.test"}));
}


// A passed write deadline fails a write that would wait for room (the
// server reads nothing yet, so the windows and then the stream's queue
// fill up) and sends nothing of it; cleared, writes go on and the body
// arrives whole and in order.
TEST(H2Test, WriteDeadlineFailsAWaitingWriteOnly) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // from the first write
  };
  const Case cases[] = {{"passed before the first write", std::chrono::milliseconds(-1)},
                        {"passing while a write waits", std::chrono::milliseconds(50)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<AsyncSemaphore>(0);
    auto body = std::make_shared<std::promise<std::vector<uint8_t>>>();
    auto bodyF = body->get_future();
    HttpHandler sink = [gate, body](h2::StreamPtr st) -> awaitable<void> {
      (void)st->Respond({{":status", "200"}});
      (void)co_await gate->Acquire();
      std::vector<uint8_t> got, b(64 << 10);
      for (;;) {
        auto n = co_await st->Read(b);
        if (!n.ok()) break;
        got.insert(got.end(), b.begin(), b.begin() + std::ptrdiff_t(*n));
      }
      body->set_value(std::move(got));
    };
    Server server(sink);
    auto tcp = Await(net::socket::TcpConn::Connect(server.Addr()));
    ASSERT_TRUE(tcp);
    auto session = h2::Session::Client(*tcp);
    ASSERT_TRUE(session.ok()) << session.error().Message();
    auto s = (*session)->Open({{":method", "POST"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto byteAt = [](size_t i) { return uint8_t((i * 7 + (i >> 10)) & 0xff); };
    std::vector<uint8_t> piece(16 << 10);
    size_t sent = 0;
    (void)(*s)->SetWriteDeadline(Clock::now() + c.deadline);
    Error failed;
    // More than the stream's window and queue: some write must wait.
    for (int i = 0; i < 1024 && !failed; ++i) {
      for (size_t k = 0; k < piece.size(); ++k) piece[k] = byteAt(sent + k);
      auto w = Await((*s)->Write(piece));
      if (w.ok())
        sent += *w;
      else
        failed = w.error();
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed.Is(ErrTimeout())) << failed.Message();
    if (c.deadline.count() < 0) EXPECT_EQ(sent, 0u);
    (void)(*s)->SetWriteDeadline(TimePoint{});
    gate->Release();
    for (size_t k = 0; k < piece.size(); ++k) piece[k] = byteAt(sent + k);
    ASSERT_TRUE(Await((*s)->Write(piece)).ok());
    sent += piece.size();
    ASSERT_FALSE((*s)->CloseWrite());
    auto got = testsupport::Get(bodyF);
    ASSERT_EQ(got.size(), sent);
    size_t bad = got.size();
    for (size_t i = 0; i < got.size() && bad == got.size(); ++i)
      if (got[i] != byteAt(i)) bad = i;
    EXPECT_EQ(bad, got.size()) << "first byte out of place";
    (*session)->Close();
  }
}

// The h2 stream transport keeps deadlines on its request's stream, also
// one set before the request opened: a passed read deadline fails that
// read (the head's wait too), and the connection goes on once it is
// cleared (on the connection below it ended the whole session).
TEST(H2Test, StreamTransportDeadlinesStayOnItsStream) {
  HttpHandler echo = [](h2::StreamPtr st) -> awaitable<void> {
    (void)st->Respond({{":status", "200"}});
    co_await Echo(st);
  };
  Server server(echo);
  for (bool beforeOpen : {true, false}) {
    SCOPED_TRACE(beforeOpen ? "set before the request opened" : "set on the open request");
    auto tcp = Await(net::socket::TcpConn::Connect(server.Addr()));
    ASSERT_TRUE(tcp);
    auto c = Await(h2::StreamH2Conn(Context::Background(), *tcp, {{"a.test"}, "/h2"}));
    ASSERT_TRUE(c) << c.error().Message();
    std::vector<uint8_t> buf(5);
    if (!beforeOpen) {
      ASSERT_TRUE(Await((*c)->Write(Bytes("hello"))));
      ASSERT_TRUE(Await(net::ReadFull(**c, buf)));
    }
    ASSERT_FALSE((*c)->SetReadDeadline(Clock::now() - std::chrono::milliseconds(1)));
    auto r = Await((*c)->Read(buf));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Message();
    ASSERT_FALSE((*c)->SetDeadline(TimePoint{}));
    ASSERT_TRUE(Await((*c)->Write(Bytes("again"))));
    ASSERT_TRUE(Await(net::ReadFull(**c, buf)));
    EXPECT_EQ(Text(buf), "again");
    (void)(*c)->Close();
  }
}

// Counts the writes that reach the connection below.
class H2CountingConn final : public StreamConn {
 public:
  H2CountingConn(StreamConnPtr c, std::shared_ptr<std::atomic<int>> writes)
      : c_(std::move(c)), writes_(std::move(writes)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes_->fetch_add(1);
    return c_->Write(b);
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  std::shared_ptr<std::atomic<int>> writes_;
};

// A writer that keeps writing small pieces shares flushes: far fewer
// writes reach the connection than pieces were written, every byte
// arriving in order.
TEST(H2Test, SmallWritesShareFlushes) {
  auto body = std::make_shared<std::promise<std::vector<uint8_t>>>();
  auto bodyF = body->get_future();
  HttpHandler sink = [body](h2::StreamPtr st) -> awaitable<void> {
    (void)st->Respond({{":status", "200"}});
    std::vector<uint8_t> got, b(64 << 10);
    for (;;) {
      auto n = co_await st->Read(b);
      if (!n.ok()) break;
      got.insert(got.end(), b.begin(), b.begin() + std::ptrdiff_t(*n));
    }
    body->set_value(std::move(got));
  };
  Server server(sink);
  auto tcp = Await(net::socket::TcpConn::Connect(server.Addr()));
  ASSERT_TRUE(tcp);
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto session = h2::Session::Client(std::make_shared<H2CountingConn>(*tcp, writes));
  ASSERT_TRUE(session.ok()) << session.error().Message();
  auto s = (*session)->Open({{":method", "POST"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(testsupport::Eventually([&] { return writes->load() > 0; }));  // the preface and head
  constexpr size_t kPieces = 128, kPiece = 16 << 10;  // 2 MiB: within the stream's window
  auto writeAll = [](h2::StreamPtr s) -> awaitable<Status> {
    std::vector<uint8_t> piece(kPiece);
    for (size_t i = 0; i < kPieces; ++i) {
      std::fill(piece.begin(), piece.end(), uint8_t(i));
      auto w = co_await s->Write(piece);
      if (!w.ok()) co_return w.error();
    }
    co_return s->CloseWrite();
  };
  const int before = writes->load();
  Status st = Await(writeAll(*s));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto got = testsupport::Get(bodyF);
  ASSERT_EQ(got.size(), kPieces * kPiece);
  for (size_t i = 0; i < kPieces; ++i) ASSERT_EQ(got[i * kPiece], uint8_t(i)) << "piece " << i;
  // Alone about one write per ten pieces; on a loaded 2-core host (the
  // session's own flush, on another thread, taking what is queued between
  // two pieces) one per two has been seen. One write per piece is the fault.
  EXPECT_LT(writes->load() - before, int(kPieces * 3 / 4));
  (*session)->Close();
}

awaitable<Result<h2::StreamPtr>> h2OpenAndEcho(h2::SessionPtr session, std::string data) {
  auto st = session->Open({{":method", "POST"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}});
  if (!st.ok()) co_return st.error();
  StreamConnPtr c = *st;
  auto back = co_await RoundTrip(c, data);
  if (!back.ok()) co_return back.error();
  if (*back != data) co_return Error::New("the echo differs");
  co_return *st;
}

// A request opened and echoed through from a task on lane i; it stays open.
Result<h2::StreamPtr> h2EchoOnLane(const h2::SessionPtr& session, unsigned lane, const std::string& data) {
  auto p = std::make_shared<std::promise<Result<h2::StreamPtr>>>();
  auto f = p->get_future();
  SpawnOn(asio::make_strand(runtime::LaneContext(lane)), testsupport::Deliver(h2OpenAndEcho(session, data), p),
          "test h2 echo");
  return testsupport::Get(f);
}

// A following session moves its socket to the lane of a stream opened
// while it carried none, and stays put while streams of several lanes
// share it (their bytes all arrive); one that does not follow stays where
// it was dialled.
TEST(H2Test, IdleSessionFollowsItsOpenerToAnotherLane) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  HttpHandler echo = [](h2::StreamPtr st) -> awaitable<void> {
    (void)st->Respond({{":status", "200"}});
    co_await Echo(st);
  };
  Server server(echo);
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 1);
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "following" : "not following");
    auto tcp = Await(net::socket::TcpConn::Connect(server.Addr()));
    ASSERT_TRUE(tcp);
    auto sock = *tcp;
    const asio::io_context* dialled = &sock->Context();
    h2::SessionOptions o;
    o.FollowOpener = follow;
    auto made = h2::Session::Client(sock, o);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    h2::SessionPtr session = *made;
    auto on = [&](unsigned lane) { return follow ? &runtime::LaneContext(lane) : dialled; };
    auto idle = [&] { return testsupport::Eventually([&] { return session->ActiveStreams() == 0; }); };

    auto first = h2EchoOnLane(session, 0, big);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(&sock->Context(), on(0));
    (void)(*first)->Close();
    ASSERT_TRUE(idle());

    auto a = h2EchoOnLane(session, 1, big);  // idle: the session follows to lane 1
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(&sock->Context(), on(1));
    if (follow) EXPECT_EQ(session->Lane(), 1);
    auto b = h2EchoOnLane(session, 0, big);  // a is open: it stays on lane 1
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(&sock->Context(), on(1));
    // Both streams still carry their bytes, each from its own lane.
    auto again = h2EchoOnLane(session, 0, big);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto fromA = p->get_future();
    SpawnOn(asio::make_strand(runtime::LaneContext(1)), testsupport::Deliver(RoundTrip(*a, big), p), "test echo");
    auto back = testsupport::Get(fromA);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, big);
    for (auto* s : {&*a, &*b, &*again}) (void)(*s)->Close();
    ASSERT_TRUE(idle());

    auto last = h2EchoOnLane(session, 0, big);  // idle again: back to lane 0
    ASSERT_TRUE(last.ok()) << last.error().Message();
    EXPECT_EQ(&sock->Context(), on(0));
    EXPECT_TRUE(session->Usable());
    session->Close();
  }
}

}  // namespace
}  // namespace krav::transport::gun
