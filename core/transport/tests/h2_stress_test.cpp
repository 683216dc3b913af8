// The HTTP/2 session under load: many streams of one connection echoed by
// our server, their writers and readers on the connection's lane, on other
// lanes and on the shared context at once, so flushes made in place and
// flushes queued onto the lane meet; every byte must come back in order.
#include "transport/h2/h2.hpp"

#include "common/lanes.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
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

awaitable<Result<SessionPtr>> h2StressDial(AddrPort to) {
  auto c = co_await net::socket::TcpConn::Connect(to);
  if (!c.ok()) co_return c.error();
  co_return Session::Client(*c);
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

}  // namespace
}  // namespace krav::transport::h2
