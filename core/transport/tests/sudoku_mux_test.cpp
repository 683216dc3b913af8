// The Sudoku multiplexer against a raw peer on loopback TCP: frame shapes,
// ids, resets, bad frames, and the reset of a stream whose reader stalls.
#include "transport/sudoku/mux.hpp"

#include "net/conn/io.hpp"
#include "sudoku_conns.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::transport::sudoku {
namespace {

using testing::Pattern;
using testsupport::Await;

// The decoded form of a wire frame: one type byte, a 4-byte big-endian id, a 4-byte big-endian
// length, then the payload. The length is not kept, as payload.size() carries it.
struct Frame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

// A len of UINT32_MAX stands for "use the payload's size". Another value is written as given, so a
// header can announce bytes that do not follow: Encode(kMuxData, 1, {}, 262145) is nine bytes
// ending in 00 04 00 01.
std::vector<uint8_t> Encode(uint8_t type, uint32_t id, std::vector<uint8_t> p, uint32_t len = UINT32_MAX) {
  if (len == UINT32_MAX) len = uint32_t(p.size());
  std::vector<uint8_t> b = {type,
                            uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                            uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

awaitable<Result<Frame>> ReadFrame(StreamConnPtr c) {
  std::vector<uint8_t> h(9);
  if (auto st = co_await net::ReadFull(*c, h); !st.ok()) co_return st.error();
  Frame f;
  f.type = h[0];
  f.id = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  f.payload.resize(uint32_t(h[5]) << 24 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 8 | h[8]);
  // A frame with length 0, such as a reset without a reason, ends at its header, so there is
  // nothing more to read.
  if (!f.payload.empty())
    if (auto st = co_await net::ReadFull(*c, f.payload); !st.ok()) co_return st.error();
  co_return f;
}
// The buffer comes by value because Write only takes a view of it: the bytes must live in the
// coroutine frame until the write finishes. Open and WriteTo do the same.
awaitable<Status> Send(StreamConnPtr c, std::vector<uint8_t> b) {
  auto n = co_await c->Write(b);
  co_return n.error();
}
awaitable<Result<StreamConnPtr>> Open(SessionPtr s, std::vector<uint8_t> p) { co_return co_await s->OpenStream(p); }
awaitable<Result<size_t>> WriteTo(StreamConnPtr c, std::vector<uint8_t> b) { co_return co_await c->Write(b); }
// Gives what a single read returns, up to 64 KiB, and does not wait for more.
awaitable<Result<std::string>> ReadSome(StreamConnPtr c) {
  std::vector<uint8_t> b(1 << 16);
  auto n = co_await c->Read(b);
  if (!n.ok()) co_return n.error();
  co_return std::string(b.begin(), b.begin() + *n);
}

TEST(SudokuMux, ClientFramesAndIds) {
  auto [a, b] = testsupport::MakeTcpPair();
  auto s = *NewClientSession(a);
  auto s1 = Await(Open(s, {'h', 'i'}));
  auto s2 = Await(Open(s, {}));
  ASSERT_TRUE(s1.ok() && s2.ok());
  // The two declarators are evaluated left to right, so f1 is the first frame on the wire.
  auto f1 = Await(ReadFrame(b)), f2 = Await(ReadFrame(b));
  EXPECT_EQ(f1->type, kMuxOpen);
  EXPECT_EQ(f1->id, 1u);
  EXPECT_EQ(f1->payload, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(f2->id, 2u);
  ASSERT_TRUE(Await(WriteTo(*s1, Pattern(300000))).ok());
  // The write of 300000 bytes is split at 131072: two full frames, then 300000 - 262144 = 37856.
  for (size_t want : {131072u, 131072u, 37856u}) {
    auto f = Await(ReadFrame(b));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->type, kMuxData);
    EXPECT_EQ(f->payload.size(), want);
  }
  // An open towards a client: reset and close for that id.
  ASSERT_TRUE(Await(Send(b, Encode(kMuxOpen, 7, {}))).ok());
  // A refused open is answered with two frames, the reset before the close. Both have to be taken
  // off the connection here, or the next reader would meet the leftover.
  auto r = Await(ReadFrame(b)), c = Await(ReadFrame(b));
  EXPECT_EQ(r->type, kMuxReset);
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "unexpected open");
  EXPECT_EQ(c->type, kMuxClose);
  EXPECT_EQ(c->id, 7u);
  // Data for an unknown id is dropped; a reset reason is trimmed.
  ASSERT_TRUE(Await(Send(b, Encode(kMuxData, 99, {'x'}))).ok());
  ASSERT_TRUE(Await(Send(b, Encode(kMuxData, 1, {'o', 'k'}))).ok());
  std::string reason = "  gone \n";
  ASSERT_TRUE(Await(Send(b, Encode(kMuxReset, 1, std::vector<uint8_t>(reason.begin(), reason.end())))).ok());
  // An empty payload gives no reason, so the reader of stream 2 gets the plain text "reset".
  ASSERT_TRUE(Await(Send(b, Encode(kMuxReset, 2, {}))).ok());
  // Data that came in before the reset is still delivered; the reason shows up on the read after
  // it.
  EXPECT_EQ(*Await(ReadSome(*s1)), "ok");
  EXPECT_EQ(Await(ReadSome(*s1)).error().Message(), "gone");
  EXPECT_EQ(Await(ReadSome(*s2)).error().Message(), "reset");
  // The resets ended single streams only. The session must still be open, or the bad length sent
  // next would prove nothing.
  EXPECT_FALSE(s->IsClosed());
  // A length over the limit ends the session.
  ASSERT_TRUE(Await(Send(b, Encode(kMuxData, 1, {}, 262145))).ok());
  // The session handles the frame in its own time after Send returns, so its state has to be
  // polled.
  ASSERT_TRUE(testsupport::Eventually([&] { return s->IsClosed(); }));
  EXPECT_EQ(s->closeErr().Message(), "invalid mux frame length: 262145");
}

TEST(SudokuMux, ServerOpens) {
  auto [a, b] = testsupport::MakeTcpPair();
  auto s = *NewServerSession(a);
  // Id 0 is refused on the server side and echoed in both answers.
  ASSERT_TRUE(Await(Send(b, Encode(kMuxOpen, 0, {}))).ok());
  auto r = Await(ReadFrame(b)), c = Await(ReadFrame(b));
  EXPECT_EQ(r->type, kMuxReset);
  EXPECT_EQ(r->id, 0u);
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "invalid stream id");
  EXPECT_EQ(c->type, kMuxClose);
  EXPECT_EQ(c->id, 0u);
  ASSERT_TRUE(Await(Send(b, Encode(kMuxOpen, 5, {'t'}))).ok());
  auto acc = Await(s->AcceptStream());
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc->payload, std::vector<uint8_t>{'t'});
  // Id 5 is still in use by the stream accepted above, so a second open with it is refused.
  ASSERT_TRUE(Await(Send(b, Encode(kMuxOpen, 5, {}))).ok());
  r = Await(ReadFrame(b));
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "stream already exists");
  (void)Await(ReadFrame(b));
  // Session end: the pending accept and the stream's read get the cause.
  auto pending = testsupport::Start(s->AcceptStream());
  // The accept is started before the close, so the session's end has to complete it with an error
  // rather than leave it waiting.
  s->Close();
  EXPECT_EQ(testsupport::Get(pending).error().Message(), "io: read/write on closed pipe");
  EXPECT_EQ(Await(ReadSome(acc->stream)).error().Message(), "io: read/write on closed pipe");
}

// A stream nobody reads, filled past 4 MiB, is reset after the stall limit
// while its neighbour still gets its data.
TEST(SudokuMux, StalledStreamIsReset) {
  auto [a, b] = testsupport::MakeTcpPair();
  auto s = *NewServerSession(a, SessionOptions{std::chrono::milliseconds(200)});
  ASSERT_TRUE(Await(Send(b, Encode(kMuxOpen, 1, {}))).ok());
  ASSERT_TRUE(Await(Send(b, Encode(kMuxOpen, 3, {}))).ok());
  // Accepts come in the order of the opens, so the first result is id 1 and the second id 3.
  auto stalled = Await(s->AcceptStream()), live = Await(s->AcceptStream());
  ASSERT_TRUE(stalled.ok() && live.ok());
  auto chunk = Pattern(262144);
  // Sixteen chunks of 262144 bytes make exactly 4 MiB, so the seventeenth is the one that does not
  // fit. The frame for id 3 is behind it on the same connection.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(Await(Send(b, Encode(kMuxData, 1, chunk))).ok());
  ASSERT_TRUE(Await(Send(b, Encode(kMuxData, 3, {'l', 'i', 'v', 'e'}))).ok());
  auto r = Await(ReadFrame(b));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->type, kMuxReset);
  EXPECT_EQ(r->id, 1u);
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "stream receive buffer full");
  EXPECT_EQ(Await(ReadFrame(b))->type, kMuxClose);
  // The live stream: its data came through; the stalled one reads its
  // queue, then the reason.
  EXPECT_EQ(*Await(ReadSome(live->stream)), "live");
  size_t got = 0;
  for (;;) {
    auto n = Await(ReadSome(stalled->stream));
    if (!n.ok()) {
      EXPECT_EQ(n.error().Message(), "stream receive buffer full");
      break;
    }
    got += n->size();
  }
  // The sixteen chunks that fitted stay readable after the reset, and nothing of the seventeenth
  // is handed out.
  EXPECT_EQ(got, 16u * 262144);
  EXPECT_FALSE(s->IsClosed());
}

}  // namespace
}  // namespace krav::transport::sudoku

namespace krav::transport::sudoku {
namespace {

// A failed read gives an empty string, which then fails the caller's comparison with the expected
// bytes.
awaitable<std::string> ReadExactly(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  if (!(co_await net::ReadFull(*c, b)).ok()) co_return std::string();
  co_return std::string(b.begin(), b.end());
}

awaitable<Result<StreamConnPtr>> DialOn(std::shared_ptr<MultiplexClient> c, ContextPtr ctx, std::string t) {
  co_return co_await c->Dial(ctx, t);
}

TEST(SudokuMuxGlue, ClientAndServer) {
  auto [a, b] = testsupport::MakeTcpPair();
  auto client = Await(StartMultiplexClient(a));
  ASSERT_TRUE(client.ok());
  // The explicit length 6 is needed because the text ends in zero bytes, where a plain C string
  // would stop.
  EXPECT_EQ(Await(ReadExactly(b, 6)), std::string("kip\x11\0\0", 6));
  // A target of blanks counts as empty, and a null context is accepted.
  EXPECT_EQ(Await(DialOn(*client, nullptr, " ")).error().Message(), "target address cannot be empty");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  // A context cancelled beforehand fails this dial alone; the client stays open for others.
  EXPECT_TRUE(Await(DialOn(*client, ctx, "1.2.3.4:80")).error().Is(ErrCanceled()));
  EXPECT_FALSE((*client)->IsClosed());
  (void)(*client)->Close();
  EXPECT_TRUE((*client)->IsClosed());
  EXPECT_EQ(Await(DialOn(*client, nullptr, "1.2.3.4:80")).error().Message(), "multiplex session is closed");

  auto [c, d] = testsupport::MakeTcpPair();
  auto server = AcceptMultiplexServer(c);
  ASSERT_TRUE(server.ok());
  // The first payload byte is read as the address type. With 9 the accept itself returns the
  // error, and the peer gets a close for that id with no reset before it.
  ASSERT_TRUE(Await(Send(d, Encode(kMuxOpen, 1, {9, 0}))).ok());
  auto acc = Await((*server)->AcceptTCP());
  EXPECT_EQ(acc.error().Message(), "unknown address type: 9");
  auto closed = Await(ReadFrame(d));
  EXPECT_EQ(closed->type, kMuxClose);
  EXPECT_EQ(closed->id, 1u);
  EXPECT_EQ(AcceptMultiplexServer(nullptr).error().Message(), "nil conn");
}

}  // namespace
}  // namespace krav::transport::sudoku
