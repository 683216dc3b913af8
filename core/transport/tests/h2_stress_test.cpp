// The HTTP/2 session under load: many streams of one connection echoed by
// our server, their writers and readers on the connection's lane, on other
// lanes and on the shared context at once, so flushes made in place and
// flushes queued onto the lane meet; every byte must come back in order,
// also to a reader whose read deadlines keep passing.
#include "transport/h2/h2.hpp"

#include "common/lanes.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace krav::transport::h2 {
namespace {

using testsupport::Deliver;
using testsupport::Get;
using testsupport::ListenLoopback;

awaitable<void> h2StressEcho(StreamPtr s) {
  if (!s->Respond({{":status", "200"}}).ok()) co_return;
  std::vector<uint8_t> b(24 << 10);
  for (;;) {
    auto n = co_await s->Read(b);
    if (!n.ok()) break;
    if (!(co_await s->Write(std::span<const uint8_t>(b.data(), *n))).ok()) co_return;
  }
  (void)s->CloseWrite();
}

awaitable<void> h2StressAccept(std::shared_ptr<net::socket::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    std::function<awaitable<void>(StreamPtr)> handler = &h2StressEcho;
    Spawn(Serve(*c, std::move(handler)), "test h2 stress conn");
  }
}

uint8_t h2StressByte(size_t stream, size_t i) { return uint8_t((i * 131 + stream * 7 + (i >> 12)) & 0xff); }

// Writes size patterned bytes in uneven pieces, then ends the body.
awaitable<Status> h2StressWrite(StreamPtr s, size_t id, size_t size) {
  std::vector<uint8_t> b(40 << 10);
  size_t off = 0, piece = 1;
  while (off < size) {
    size_t k = std::min({size - off, b.size(), piece});
    for (size_t i = 0; i < k; ++i) b[i] = h2StressByte(id, off + i);
    auto w = co_await s->Write(std::span<const uint8_t>(b.data(), k));
    if (!w.ok()) co_return w.error();
    off += k;
    piece = piece * 3 + 17;
    if (piece > b.size()) piece = 1 + off % 977;
  }
  co_return s->CloseWrite();
}

// Reads the echo to its end; the count of bytes that matched, in order.
awaitable<Result<size_t>> h2StressRead(StreamPtr s, size_t id) {
  auto head = co_await s->ResponseHeaders();
  if (!head.ok()) co_return head.error();
  std::vector<uint8_t> b(16 << 10);
  size_t got = 0;
  for (;;) {
    auto n = co_await s->Read(b);
    if (!n.ok()) {
      if (n.error().Is(ErrEof())) co_return got;
      co_return n.error();
    }
    for (size_t i = 0; i < *n; ++i)
      if (b[i] != h2StressByte(id, got + i)) co_return errorf("stream {}: byte {} differs", id, got + i);
    got += *n;
  }
}

awaitable<Result<SessionPtr>> h2StressDial(AddrPort to, SessionOptions options = {}) {
  auto c = co_await net::socket::TcpConn::Connect(to);
  if (!c.ok()) co_return c.error();
  co_return Session::Client(*c, options);
}

// Where a stream's task runs: i picks the connection's lane (0), another
// lane, or the shared context.
Executor h2StressWhere(size_t i, asio::io_context& home) {
  switch (i % 3) {
    case 0: return asio::make_strand(home);
    case 1: return asio::make_strand(runtime::NextLane());
    default: return runtime::NewStrand();
  }
}

TEST(H2Stress, StreamsFromEveryThreadEchoWhole) {
  auto l = ListenLoopback();
  Spawn(h2StressAccept(l), "test h2 stress accept");
  const AddrPort to = *l->Addr()->GetAddrPort();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The client's socket and session are made on a lane.
    asio::io_context& home = runtime::NextLane();
    auto dialed = std::make_shared<std::promise<Result<SessionPtr>>>();
    auto df = dialed->get_future();
    SpawnOn(asio::make_strand(home), Deliver(h2StressDial(to), dialed), "test h2 stress dial");
    auto session = Get(df);
    ASSERT_TRUE(session.ok()) << session.error().Message();
    constexpr size_t kStreams = 12;
    std::vector<std::future<Status>> writes;
    std::vector<std::future<Result<size_t>>> reads;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < kStreams; ++i) {
      size_t size = (256 << 10) + i * 12345;
      sizes.push_back(size);
      Headers req = {{":method", "POST"}, {":scheme", "https"}, {":authority", "stress.test"}, {":path", "/echo"}};
      auto s = (*session)->Open(req);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      auto wp = std::make_shared<std::promise<Status>>();
      writes.push_back(wp->get_future());
      SpawnOn(h2StressWhere(i, home), Deliver(h2StressWrite(*s, i, size), wp), "test h2 stress write");
      auto rp = std::make_shared<std::promise<Result<size_t>>>();
      reads.push_back(rp->get_future());
      SpawnOn(h2StressWhere(i + 1, home), Deliver(h2StressRead(*s, i), rp), "test h2 stress read");
    }
    for (size_t i = 0; i < kStreams; ++i) {
      Status w = Get(writes[i]);
      EXPECT_TRUE(w.ok()) << w.error().Message();
      auto r = Get(reads[i]);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, sizes[i]);
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return (*session)->ActiveStreams() == 0; }));
    (*session)->Close();
  }
  (void)l->Close();
}

// Opens a stream from the calling task and echoes size bytes through it,
// its writer beside it on the same strand; the writer's status goes to wp.
awaitable<Result<size_t>> h2StressOpenAndEcho(SessionPtr session, size_t id, size_t size,
                                              std::shared_ptr<std::promise<Status>> wp) {
  Headers req = {{":method", "POST"}, {":scheme", "https"}, {":authority", "stress.test"}, {":path", "/echo"}};
  auto s = session->Open(req);
  if (!s.ok()) {
    wp->set_value(s.error());
    co_return s.error();
  }
  StreamPtr stream = *s;
  auto ex = co_await asio::this_coro::executor;
  SpawnOn(ex, Deliver(h2StressWrite(stream, id, size), wp), "test h2 stress write");
  co_return co_await h2StressRead(stream, id);
}

// A session that follows its openers, its streams opened in waves from
// tasks on every lane: an idle session moves (its read loop and socket with
// it) while the last wave's streams may still be ending and flushes of
// other lanes are under way; every byte comes back in order.
TEST(H2Stress, AFollowingSessionMovesBetweenLanesLosingNothing) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  auto l = ListenLoopback();
  Spawn(h2StressAccept(l), "test h2 stress accept");
  const AddrPort to = *l->Addr()->GetAddrPort();
  SessionOptions o;
  o.FollowOpener = true;
  auto dialed = std::make_shared<std::promise<Result<SessionPtr>>>();
  auto df = dialed->get_future();
  SpawnOn(asio::make_strand(runtime::LaneContext(0)), Deliver(h2StressDial(to, o), dialed), "test h2 stress dial");
  auto session = Get(df);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  const unsigned lanes = runtime::LaneCount();
  size_t id = 0;
  std::set<int> on;  // the session's lanes after each wave
  for (size_t wave = 0; wave < 12; ++wave) {
    SCOPED_TRACE(wave);
    const size_t streams = 1 + wave % 3;
    std::vector<std::future<Status>> writes;
    std::vector<std::future<Result<size_t>>> reads;
    std::vector<size_t> sizes;
    for (size_t j = 0; j < streams; ++j, ++id) {
      size_t size = (96 << 10) + id * 4321;
      sizes.push_back(size);
      auto wp = std::make_shared<std::promise<Status>>();
      writes.push_back(wp->get_future());
      auto rp = std::make_shared<std::promise<Result<size_t>>>();
      reads.push_back(rp->get_future());
      asio::io_context& lane = runtime::LaneContext(unsigned((wave + j) % lanes));
      SpawnOn(asio::make_strand(lane), Deliver(h2StressOpenAndEcho(*session, id, size, wp), rp),
              "test h2 stress open");
    }
    for (size_t j = 0; j < streams; ++j) {
      Status w = Get(writes[j]);
      EXPECT_TRUE(w.ok()) << w.error().Message();
      auto r = Get(reads[j]);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, sizes[j]);
    }
    on.insert((*session)->Lane());
    // Every other wave starts once the session is idle, so it moves; the
    // others meet the ending streams of the last.
    if (wave % 2 == 0) EXPECT_TRUE(testsupport::Eventually([&] { return (*session)->ActiveStreams() == 0; }));
  }
  // Wave 1 (or 3 with two lanes) starts idle from other lanes than the
  // dial's only.
  EXPECT_GT(on.size(), 1u);
  EXPECT_TRUE((*session)->Usable());
  (*session)->Close();
  (void)l->Close();
}

// Writers that give up while their piece waits for the peer's window (the
// server never reads): the session must not touch their buffers after.
TEST(H2Stress, WritesGivenUpLeaveNothingBehind) {
  auto l = ListenLoopback();
  auto accept = [](std::shared_ptr<net::socket::TcpListener> l) -> awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      std::function<awaitable<void>(StreamPtr)> handler = [](StreamPtr s) -> awaitable<void> {
        (void)s->Respond({{":status", "200"}});
        co_await Sleep(std::chrono::seconds(30));
      };
      Spawn(Serve(*c, std::move(handler)), "test h2 stress sink");
    }
  };
  Spawn(accept(l), "test h2 stress accept");
  asio::io_context& home = runtime::NextLane();
  auto dialed = std::make_shared<std::promise<Result<SessionPtr>>>();
  auto df = dialed->get_future();
  SpawnOn(asio::make_strand(home), Deliver(h2StressDial(*l->Addr()->GetAddrPort()), dialed), "test h2 stress dial");
  auto session = Get(df);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  for (size_t i = 0; i < 6; ++i) {
    Headers req = {{":method", "POST"}, {":scheme", "https"}, {":authority", "stress.test"}, {":path", "/sink"}};
    auto s = (*session)->Open(req);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // More than the stream's window: the write waits, then its context
    // ends and the buffer is gone.
    auto write = [](StreamPtr s) -> awaitable<Result<size_t>> {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
      auto b = std::make_shared<std::vector<uint8_t>>(6 << 20, uint8_t(0x5a));
      auto w = co_await WithContext(ctx, s->Write(*b));
      cancel(Error());
      b.reset();
      co_return w;
    };
    auto p = std::make_shared<std::promise<Result<size_t>>>();
    auto f = p->get_future();
    SpawnOn(h2StressWhere(i, home), Deliver(write(*s), p), "test h2 stress write");
    auto w = Get(f);
    EXPECT_FALSE(w.ok());
    (void)(*s)->Close();
  }
  // The session still works for a new stream's head.
  EXPECT_TRUE((*session)->Usable());
  (*session)->Close();
  (void)l->Close();
}


// What a test server read from one request body, once it ended.
struct H2StressBody {
  std::vector<uint8_t> bytes;
};

// A server whose handler reads each request body whole once gate lets it
// (until then the stream's window fills up) and hands it over.
struct H2StressGatedSink {
  std::shared_ptr<net::socket::TcpListener> listener = ListenLoopback();
  std::shared_ptr<AsyncSemaphore> gate = std::make_shared<AsyncSemaphore>(0);
  std::shared_ptr<std::promise<H2StressBody>> body = std::make_shared<std::promise<H2StressBody>>();

  static awaitable<void> handle(StreamPtr s, std::shared_ptr<AsyncSemaphore> gate,
                                std::shared_ptr<std::promise<H2StressBody>> out) {
    (void)s->Respond({{":status", "200"}});
    Status open = co_await gate->Acquire();
    if (!open.ok()) co_return;
    H2StressBody got;
    std::vector<uint8_t> b(64 << 10);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n.ok()) break;
      got.bytes.insert(got.bytes.end(), b.begin(), b.begin() + std::ptrdiff_t(*n));
    }
    out->set_value(std::move(got));
  }
  static awaitable<void> accept(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<AsyncSemaphore> gate,
                                std::shared_ptr<std::promise<H2StressBody>> out) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    std::function<awaitable<void>(StreamPtr)> handler = [gate, out](StreamPtr s) { return handle(s, gate, out); };
    auto served = Serve(*c, std::move(handler));
    co_await std::move(served);
  }
  H2StressGatedSink() { Spawn(accept(listener, gate, body), "test h2 gated sink"); }
  ~H2StressGatedSink() { (void)listener->Close(); }
};

awaitable<Result<size_t>> h2StressWriteWithin(StreamPtr s, std::shared_ptr<std::vector<uint8_t>> b,
                                             std::chrono::milliseconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto op = s->Write(*b);
  auto w = co_await WithContext(ctx, std::move(op));
  cancel(Error());
  // Anything the session read from here on would arrive as 0xee.
  std::fill(b->begin(), b->end(), uint8_t(0xee));
  co_return w;
}

std::shared_ptr<std::vector<uint8_t>> h2StressPattern(size_t from, size_t size) {
  auto b = std::make_shared<std::vector<uint8_t>>(size);
  for (size_t i = 0; i < size; ++i) (*b)[i] = h2StressByte(0, from + i);
  return b;
}

// A write given up while it waits for the peer's window still sends its
// piece whole (from a copy: the caller's buffer is overwritten at once); a
// write given up while that piece is still going sends nothing; a later
// write follows the piece.
TEST(H2Stress, CancelledWritesKeepTheBodyWholeAndInOrder) {
  H2StressGatedSink sink;
  asio::io_context& home = runtime::NextLane();
  auto dialed = std::make_shared<std::promise<Result<SessionPtr>>>();
  auto df = dialed->get_future();
  SpawnOn(asio::make_strand(home), Deliver(h2StressDial(*sink.listener->Addr()->GetAddrPort()), dialed),
          "test h2 stress dial");
  auto session = Get(df);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  Headers req = {{":method", "POST"}, {":scheme", "https"}, {":authority", "stress.test"}, {":path", "/gated"}};
  auto s = (*session)->Open(req);
  ASSERT_TRUE(s.ok()) << s.error().Message();

  constexpr size_t kBig = 6 << 20;  // more than the stream's window
  constexpr size_t kTail = 70000;
  struct Case {
    const char* what;
    size_t from, size;
    std::chrono::milliseconds limit;
    bool ok;
  };
  const Case cases[] = {
      {"waits for the window, given up", 0, kBig, std::chrono::milliseconds(50), false},
      {"waits for the piece before it, given up", kBig, 1000, std::chrono::milliseconds(50), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = std::make_shared<std::promise<Result<size_t>>>();
    auto f = p->get_future();
    SpawnOn(h2StressWhere(c.from == 0 ? 0 : 1, home),
            Deliver(h2StressWriteWithin(*s, h2StressPattern(c.from, c.size), c.limit), p), "test h2 stress write");
    auto w = Get(f);
    EXPECT_EQ(w.ok(), c.ok);
  }
  sink.gate->Release();
  // The second write sent nothing: the tail follows the big piece.
  auto tail = std::make_shared<std::promise<Result<size_t>>>();
  auto tf = tail->get_future();
  SpawnOn(runtime::NewStrand(), Deliver(h2StressWriteWithin(*s, h2StressPattern(kBig, kTail), std::chrono::seconds(20)), tail),
          "test h2 stress tail");
  auto t = Get(tf);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, kTail);
  ASSERT_TRUE((*s)->CloseWrite().ok());
  auto bf = sink.body->get_future();
  auto got = Get(bf);
  ASSERT_EQ(got.bytes.size(), kBig + kTail);
  size_t bad = got.bytes.size();
  for (size_t i = 0; i < got.bytes.size() && bad == got.bytes.size(); ++i)
    if (got.bytes[i] != h2StressByte(0, i)) bad = i;
  EXPECT_EQ(bad, got.bytes.size()) << "first byte out of place";
  EXPECT_TRUE((*session)->Usable());
  (*session)->Close();
}

// Pieces of h2StressPiece: writer, sequence number, then the writer's byte.
std::vector<uint8_t> h2StressPiece(uint8_t writer, uint32_t seq, size_t size) {
  std::vector<uint8_t> b(size, uint8_t(0x40 + writer));
  b[0] = writer;
  std::memcpy(b.data() + 1, &seq, sizeof seq);
  return b;
}

awaitable<Status> h2StressWritePieces(StreamPtr s, uint8_t writer, uint32_t count, size_t size) {
  for (uint32_t seq = 0; seq < count; ++seq) {
    auto b = h2StressPiece(writer, seq, size);
    auto w = co_await s->Write(b);
    if (!w.ok()) co_return w.error();
  }
  co_return Status();
}

// Two writers on one stream at once, from different threads: each piece
// arrives whole and each writer's pieces in its own order, for pieces
// that lend their buffer (several DATA frames each) and for pieces that
// are copied into the stream's queue.
TEST(H2Stress, TwoWritersOnOneStreamKeepTheirPiecesWhole) {
  for (size_t piece : {size_t(100) << 10, size_t(20) << 10}) {
    SCOPED_TRACE(piece);
    H2StressGatedSink sink;
    sink.gate->Release();
    asio::io_context& home = runtime::NextLane();
    auto dialed = std::make_shared<std::promise<Result<SessionPtr>>>();
    auto df = dialed->get_future();
    SpawnOn(asio::make_strand(home), Deliver(h2StressDial(*sink.listener->Addr()->GetAddrPort()), dialed),
            "test h2 stress dial");
    auto session = Get(df);
    ASSERT_TRUE(session.ok()) << session.error().Message();
    Headers req = {{":method", "POST"}, {":scheme", "https"}, {":authority", "stress.test"}, {":path", "/two"}};
    auto s = (*session)->Open(req);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const uint32_t pieces = uint32_t((4 << 20) / piece);
    std::vector<std::future<Status>> writers;
    for (uint8_t w = 0; w < 2; ++w) {
      auto p = std::make_shared<std::promise<Status>>();
      writers.push_back(p->get_future());
      SpawnOn(h2StressWhere(w, home), Deliver(h2StressWritePieces(*s, w, pieces, piece), p), "test h2 stress writer");
    }
    for (auto& f : writers) {
      Status st = Get(f);
      ASSERT_TRUE(st.ok()) << st.error().Message();
    }
    ASSERT_TRUE((*s)->CloseWrite().ok());
    auto bf = sink.body->get_future();
    auto got = Get(bf);
    ASSERT_EQ(got.bytes.size(), 2 * pieces * piece);
    uint32_t next[2] = {0, 0};
    for (size_t off = 0; off < got.bytes.size(); off += piece) {
      uint8_t w = got.bytes[off];
      ASSERT_LT(w, 2) << "a piece starts at " << off;
      uint32_t seq = 0;
      std::memcpy(&seq, got.bytes.data() + off + 1, sizeof seq);
      ASSERT_EQ(seq, next[w]) << "writer " << int(w);
      ++next[w];
      auto want = h2StressPiece(w, seq, piece);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), got.bytes.begin() + std::ptrdiff_t(off))) << "piece at " << off;
    }
    (*session)->Close();
  }
}


// Reads a request body to its end with a read deadline set before every
// read: passed already, just ahead, further ahead, or none. Timeouts are
// retried; the count of bytes that matched, in order.
awaitable<Result<size_t>> h2StressReadWithDeadlines(StreamPtr s, size_t id) {
  std::vector<uint8_t> b(16 << 10);
  size_t got = 0;
  for (size_t i = 0;; ++i) {
    TimePoint d;
    switch (i % 4) {
      case 0: d = Clock::now() - std::chrono::milliseconds(1); break;
      case 1: d = Clock::now() + std::chrono::microseconds(100); break;
      case 2: d = Clock::now() + std::chrono::milliseconds(2); break;
      default: d = TimePoint{}; break;
    }
    (void)s->SetReadDeadline(d);
    auto n = co_await s->Read(b);
    if (!n.ok()) {
      if (n.error().Is(ErrTimeout())) continue;
      if (n.error().Is(ErrEof())) co_return got;
      co_return n.error();
    }
    for (size_t k = 0; k < *n; ++k)
      if (b[k] != h2StressByte(id, got + k)) co_return errorf("stream {}: byte {} differs", id, got + k);
    got += *n;
  }
}

// Read deadlines passing on the reader's lane while the body arrives on the
// connection's: every timed-out read loses nothing, the body comes whole.
TEST(H2Stress, ReadDeadlinesRacingWithDataLoseNothing) {
  constexpr size_t kStreams = 6;
  using Results = std::vector<std::shared_ptr<std::promise<Result<size_t>>>>;
  auto results = std::make_shared<Results>();
  for (size_t i = 0; i < kStreams; ++i) results->push_back(std::make_shared<std::promise<Result<size_t>>>());
  auto l = ListenLoopback();
  auto accept = [](std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<Results> results) -> awaitable<void> {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    std::function<awaitable<void>(StreamPtr)> handler = [results](StreamPtr s) -> awaitable<void> {
      size_t id = std::stoul(h2::Get(s->RequestHeaders(), ":path").substr(1));
      (void)s->Respond({{":status", "200"}});
      // The reader runs off the connection's lane (on another lane or the
      // shared context), so its deadlines race the frames the session reads.
      SpawnOn(h2StressWhere(id + 1, runtime::NextLane()), Deliver(h2StressReadWithDeadlines(s, id), (*results)[id]),
              "test h2 stress deadline read");
      co_return;
    };
    auto served = Serve(*c, std::move(handler));
    co_await std::move(served);
  };
  Spawn(accept(l, results), "test h2 stress accept");
  asio::io_context& home = runtime::NextLane();
  auto dialed = std::make_shared<std::promise<Result<SessionPtr>>>();
  auto df = dialed->get_future();
  SpawnOn(asio::make_strand(home), Deliver(h2StressDial(*l->Addr()->GetAddrPort()), dialed), "test h2 stress dial");
  auto session = Get(df);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  std::vector<std::future<Status>> writes;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < kStreams; ++i) {
    sizes.push_back((512 << 10) + i * 7777);
    Headers req = {{":method", "POST"}, {":scheme", "https"}, {":authority", "stress.test"},
                   {":path", fmt::format("/{}", i)}};
    auto s = (*session)->Open(req);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto wp = std::make_shared<std::promise<Status>>();
    writes.push_back(wp->get_future());
    SpawnOn(h2StressWhere(i, home), Deliver(h2StressWrite(*s, i, sizes[i]), wp), "test h2 stress write");
  }
  for (size_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    Status w = Get(writes[i]);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    auto rf = (*results)[i]->get_future();
    auto r = Get(rf);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, sizes[i]);
  }
  (*session)->Close();
  (void)l->Close();
}

}  // namespace
}  // namespace krav::transport::h2
