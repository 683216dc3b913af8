// The HTTP/3 server role against our client: heads both ways, a body
// streamed out in pieces, a handler that answers nothing gets 500, a
// request stream handed over with its first bytes already read; and the
// client's streaming requests (CONNECT with bodies both ways).
#include "transport/quic/h3.hpp"

#include "quic_loopback.hpp"

#include <gtest/gtest.h>

namespace krav::transport::quic {
namespace {

using testsupport::Await;

std::string Header(const H3Headers& h, std::string_view name) {
  for (auto& [n, v] : h)
    if (n == name) return v;
  return {};
}

struct H3Pair {
  testing::Accepting srv;
  ConnPtr serverConn, clientConn;
  H3ServerPtr server;
  H3ConnPtr client;

  static Config Settings() {
    Config c;
    c.PeerUniStreams = 8;
    return c;
  }
  H3Pair(H3Server::Handler handler, bool routed = false) : srv(Settings()) {
    auto c = srv.Dial(Settings());
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    clientConn = *c;
    auto s = srv.Accept();
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    serverConn = *s;
    server = *H3Server::New(serverConn, std::move(handler));
    if (!routed) {
      server->ServeAll();
    } else {
      // The owner reads the first byte of each request stream itself.
      auto srvp = server;
      serverConn->OnPeerStream([srvp](StreamPtr st) {
        if (st->ID() & 2) return srvp->ServeUniStream(st);
        Spawn([](H3ServerPtr h, StreamPtr st) -> awaitable<void> {
          std::vector<uint8_t> one(1);
          auto n = co_await st->Read(one);
          one.resize(n.ok() ? *n : 0);
          h->ServeStream(st, one);
        }(srvp, st));
      });
    }
    client = *H3Conn::Client(clientConn);
  }
};

H3Headers Get(std::string path) {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", std::move(path)}};
}

awaitable<void> Answer(H3ServerRequestPtr r) {
  const auto& h = r->Head();
  if (h.Path == "/none") co_return;
  if (h.Path == "/stream") {
    (void)r->Respond(200, {{"x-kind", "stream"}}, false);
    for (int i = 0; i < 64; ++i) {
      std::vector<uint8_t> piece(10000, uint8_t('a' + i % 26));
      if (co_await r->Write(piece)) co_return;
    }
    (void)r->End();
    co_return;
  }
  (void)r->Respond(233, {{"x-method", h.Method}, {"x-path", h.Path}, {"x-auth", Header(h.Headers, "x-auth")}}, true);
}

TEST(H3Server, HeadsAndStreamedBodies) {
  for (bool routed : {false, true}) {
    H3Pair p(Answer, routed);
    auto h = Get("/auth");
    h[0].second = "POST";
    h.emplace_back("x-auth", "secret");
    auto o = Await(p.client->Request(Context::Background(), h, 1 << 20));
    ASSERT_FALSE(o.requestErr) << o.requestErr.Message();
    EXPECT_EQ(o.response.Status, 233);
    EXPECT_EQ(Header(o.response.Headers, "x-method"), "POST");
    EXPECT_EQ(Header(o.response.Headers, "x-path"), "/auth");
    EXPECT_EQ(Header(o.response.Headers, "x-auth"), "secret");

    auto s = Await(p.client->Request(Context::Background(), Get("/stream"), 1 << 20));
    ASSERT_FALSE(s.requestErr) << s.requestErr.Message();
    ASSERT_FALSE(s.readErr) << s.readErr.Message();
    EXPECT_EQ(s.response.Status, 200);
    ASSERT_EQ(s.response.Body.size(), 640000u);
    EXPECT_EQ(s.response.Body[0], 'a');
    EXPECT_EQ(s.response.Body[639999], uint8_t('a' + 63 % 26));

    auto n = Await(p.client->Request(Context::Background(), Get("/none"), 100));
    ASSERT_FALSE(n.requestErr) << n.requestErr.Message();
    EXPECT_EQ(n.response.Status, 500);
  }
}

// A body piece goes out although no other write follows it (its flush
// waits behind what is ready on the connection's lane), from a writer on
// that lane and from one on another thread; the handler then waits for
// the request's end.
awaitable<void> OnePieceThenWait(H3ServerRequestPtr r) {
  (void)r->Respond(200, {}, false);
  std::vector<uint8_t> piece(300, 'p');
  if (Header(r->Head().Headers, "x-writer") == "elsewhere") {
    // The write from a task of the shared pool rather than the lane.
    auto done = std::make_shared<AsyncSemaphore>(0);
    Spawn(
        [](H3ServerRequestPtr r, std::vector<uint8_t> piece, std::shared_ptr<AsyncSemaphore> done) -> awaitable<void> {
          (void)co_await r->Write(piece);
          done->Release();
        }(r, piece, done),
        "test writer");
    (void)co_await done->Acquire();
  } else if (co_await r->Write(piece)) {
    co_return;
  }
  std::vector<uint8_t> b(64);
  while ((co_await r->Read(b)).ok()) {
  }
  (void)r->End();
}

TEST(H3Server, ABodyPieceGoesOutWithoutAnotherWrite) {
  for (const char* writer : {"lane", "elsewhere"}) {
    SCOPED_TRACE(writer);
    H3Pair p(OnePieceThenWait);
    H3Headers h = {{":method", "CONNECT"}, {":authority", "echo.test:1"}, {"x-writer", writer}};
    auto r = Await(p.client->Open(Context::Background(), h));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto head = Await((*r)->Response());
    ASSERT_TRUE(head.ok()) << head.error().Message();
    EXPECT_EQ(head->Status, 200);
    (void)(*r)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::vector<uint8_t> got;
    std::vector<uint8_t> b(1000);
    while (got.size() < 300) {
      auto n = Await((*r)->Read(b));
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.insert(got.end(), b.begin(), b.begin() + *n);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(300, 'p'));
    ASSERT_FALSE((*r)->CloseWrite());
    auto end = Await((*r)->Read(b));
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(ErrEof())) << end.error().Message();
  }
}

// Echoes a CONNECT's body back as it reads it (in reads of "x-read"
// bytes, 7000 by default), then ends the response.
awaitable<void> EchoConnect(H3ServerRequestPtr r) {
  if (r->Head().Method != "CONNECT" || r->Head().Authority != "echo.test:1") {
    (void)r->Respond(400, {}, true);
    co_return;
  }
  (void)r->Respond(200, {{"x-tunnel", "open"}}, false);
  const std::string size = Header(r->Head().Headers, "x-read");
  std::vector<uint8_t> b(size.empty() ? 7000 : std::stoul(size));
  for (;;) {
    auto n = co_await r->Read(b);
    if (!n.ok()) break;
    if (co_await r->Write(std::span<const uint8_t>(b.data(), *n))) co_return;
  }
  (void)r->End();
}

H3Headers Connect() { return {{":method", "CONNECT"}, {":authority", "echo.test:1"}}; }

// Far more than the stream and connection windows crosses both ways at
// once: the reads keep the windows open, the writes wait on the send
// buffer; the half-close ends the echo, whose bytes all come back. Reads
// smaller than the body frames keep the rest for the next read, larger
// ones take several frames.
TEST(H3ClientStreams, ConnectEchoesBothWays) {
  struct Case {
    size_t serverRead, clientRead;
  };
  for (Case c : {Case{7000, 30000}, Case{100000, 200000}}) {
    SCOPED_TRACE(::testing::Message() << "server reads " << c.serverRead << ", client reads " << c.clientRead);
    H3Pair p(EchoConnect);
    auto open = Connect();
    open.emplace_back("x-read", std::to_string(c.serverRead));
    auto r = Await(p.client->Open(Context::Background(), open));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    H3ClientRequestPtr req = *r;
    auto head = Await(req->Response());
    ASSERT_TRUE(head.ok()) << head.error().Message();
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(Header(head->Headers, "x-tunnel"), "open");

    const size_t total = 6 * 1024 * 1024;
    auto writer = testsupport::Start([](H3ClientRequestPtr req, size_t total) -> awaitable<Status> {
      std::vector<uint8_t> chunk(50000);
      for (size_t sent = 0; sent < total;) {
        size_t k = std::min(chunk.size(), total - sent);
        for (size_t i = 0; i < k; ++i) chunk[i] = uint8_t((sent + i) * 7);
        auto w = co_await req->Write(std::span<const uint8_t>(chunk.data(), k));
        if (!w.ok()) co_return w.error();
        sent += k;
      }
      if (Error e = req->CloseWrite()) co_return e;
      co_return Status{};
    }(req, total));
    std::vector<uint8_t> b(c.clientRead);
    size_t got = 0;
    bool inOrder = true;
    for (;;) {
      auto n = Await(req->Read(b));
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().Message();
        break;
      }
      for (size_t i = 0; i < *n; ++i) inOrder &= b[i] == uint8_t((got + i) * 7);
      got += *n;
    }
    auto wrote = testsupport::Get(writer);
    EXPECT_TRUE(wrote.ok()) << wrote.error().Message();
    EXPECT_EQ(got, total);
    EXPECT_TRUE(inOrder);
    // Another request still goes on the same connection.
    auto refused = Await(p.client->Open(Context::Background(), {{":method", "CONNECT"}, {":authority", "other:1"}}));
    ASSERT_TRUE(refused.ok());
    auto h = Await((*refused)->Response());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(h->Status, 400);
    std::vector<uint8_t> one(1);
    auto end = Await((*refused)->Read(one));
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(ErrEof()));
  }
}

// Giving a request up resets it: the server's reads fail, and so do ours.
TEST(H3ClientStreams, CloseCancelsTheRequest) {
  std::atomic<bool> serverSawEnd{false};
  H3Pair p([&serverSawEnd](H3ServerRequestPtr r) -> awaitable<void> {
    (void)r->Respond(200, {}, false);
    std::vector<uint8_t> b(100);
    for (;;) {
      auto n = co_await r->Read(b);
      if (!n.ok()) break;
    }
    serverSawEnd = true;
  });
  auto r = Await(p.client->Open(Context::Background(), Connect()));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(Await((*r)->Response()).ok());
  ASSERT_TRUE(Await((*r)->Write(testsupport::Bytes("abc"))).ok());
  (*r)->Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return serverSawEnd.load(); }));
  std::vector<uint8_t> b(10);
  EXPECT_FALSE(Await((*r)->Read(b)).ok());
  EXPECT_FALSE(Await((*r)->Write(testsupport::Bytes("x"))).ok());
}

// A read deadline fails the read it cuts short, not the request: once it is
// cleared, what the client sends next is read (the core's tunnel cuts its
// early-byte peek short this way when the dial is done first).
TEST(H3Server, ReadDeadlineFailsOnlyThatRead) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // from the read's start
  };
  const Case cases[] = {{"passed before the read", std::chrono::milliseconds(-1)},
                        {"passing while the read waits", std::chrono::milliseconds(20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> firstRead{0};  // 1: it timed out, -1: anything else
    H3Pair p([&firstRead, deadline = c.deadline](H3ServerRequestPtr r) -> awaitable<void> {
      (void)r->Respond(200, {}, false);
      std::vector<uint8_t> b(100);
      (void)r->SetReadDeadline(Clock::now() + deadline);
      auto first = co_await r->Read(b);
      firstRead = !first.ok() && first.error().Is(ErrTimeout()) ? 1 : -1;
      (void)r->SetReadDeadline(TimePoint{});
      for (;;) {
        auto n = co_await r->Read(b);
        if (!n.ok()) break;
        if (co_await r->Write(std::span<const uint8_t>(b.data(), *n))) co_return;
      }
      (void)r->End();
    });
    auto r = Await(p.client->Open(Context::Background(), Connect()));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(Await((*r)->Response()).ok());
    ASSERT_TRUE(testsupport::Eventually([&] { return firstRead.load() != 0; }));
    EXPECT_EQ(firstRead.load(), 1);
    ASSERT_TRUE(Await((*r)->Write(testsupport::Bytes("ping"))).ok());
    ASSERT_FALSE((*r)->CloseWrite());
    std::string back;
    std::vector<uint8_t> b(16);
    for (;;) {
      auto n = Await((*r)->Read(b));
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().Message();
        break;
      }
      back.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    EXPECT_EQ(back, "ping");
  }
}

}  // namespace
}  // namespace krav::transport::quic
