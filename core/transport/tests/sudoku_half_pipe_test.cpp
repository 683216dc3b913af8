// The tunnel server's half pipe: hand-over without a buffer, directions shut
// down on their own, per-end deadlines.
#include "transport/sudoku/tunnel/half_pipe.hpp"

#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::transport::sudoku::tunnel {
namespace {

using namespace std::chrono_literals;
using net::deadline::ErrClosedPipe;
using testsupport::Await;
using testsupport::Get;
using testsupport::Start;

// Drives both ends of an in-memory pipe from coroutines and checks what each side sees. A write
// completes only when the peer has taken all its bytes or the direction ends, so tests start one
// operation in the background, act on the other end and then collect the result. Where an
// operation must already be waiting, they poll ReadUnderWay or WriteUnderWay first. Reads come
// back as an error and text together, so one comparison covers either outcome.
struct HalfRead {
  HalfRead() = default;
  HalfRead(Error e, std::string d) : err(std::move(e)), data(std::move(d)) {}
  Error err;
  std::string data;
};

// Offers a buffer of n bytes and cuts the text to the count really read; on an error the text is
// empty.
awaitable<HalfRead> HalfReadSome(halfPipePtr c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  if (!r.ok()) co_return HalfRead(r.error(), "");
  s.resize(*r);
  co_return HalfRead(Error(), s);
}

// The text is held by value in the coroutine frame, so it outlives a write that waits long for its
// reader.
awaitable<Result<size_t>> HalfWrite(halfPipePtr c, std::string s) {
  co_return co_await c->Write(testsupport::Bytes(s));
}

TEST(SudokuHalfPipe, LargeWriteTakenByShortReads) {
  auto [a, b] = newHalfPipe();
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  auto w = Start(HalfWrite(a, data));
  std::string got;
  // Each read offers 30 bytes; the 100 written come out as 30, 30, 30 and 10, and only then does
  // the single write finish with 100.
  for (size_t want : {30u, 30u, 30u, 10u}) {
    auto r = Await(HalfReadSome(b, 30));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.data.size(), want);
    got += r.data;
  }
  auto n = Get(w);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(got, data);
}

TEST(SudokuHalfPipe, EmptyWriteIsOneZeroRead) {
  auto [a, b] = newHalfPipe();
  auto w = Start(HalfWrite(a, ""));
  ASSERT_TRUE(testsupport::Eventually([&, a = a] { return a->WriteUnderWay(); }));
  // An empty write still waits for a reader and hands it a successful read of 0 bytes, which
  // differs from the end of the stream.
  auto r = Await(HalfReadSome(b, 8));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(*Get(w), 0u);
  EXPECT_EQ(a->LocalAddr()->Network(), "pipe");
  EXPECT_EQ(b->RemoteAddr()->String(), "pipe");
}

TEST(SudokuHalfPipe, CloseWriteIsEndOfStreamOneWayOnly) {
  auto [a, b] = newHalfPipe();
  auto pending = Start(HalfReadSome(b, 8));
  // Makes sure the read is already waiting, so the close has to wake it; the next read checks the
  // state left behind.
  ASSERT_TRUE(testsupport::Eventually([&, b = b] { return b->ReadUnderWay(); }));
  EXPECT_FALSE(a->CloseWrite());
  EXPECT_EQ(Get(pending).err, ErrEof());
  EXPECT_EQ(Await(HalfReadSome(b, 8)).err, ErrEof());
  EXPECT_EQ(Await(HalfWrite(a, "x")).error(), ErrClosedPipe());
  // The other direction still carries data.
  auto w = Start(HalfWrite(b, "back"));
  EXPECT_EQ(Await(HalfReadSome(a, 8)).data, "back");
  EXPECT_EQ(*Get(w), 4u);
  EXPECT_FALSE(a->CloseWrite());  // twice: nothing more
}

TEST(SudokuHalfPipe, CloseReadFailsPeerWrites) {
  auto [a, b] = newHalfPipe();
  auto pending = Start(HalfWrite(b, "0123456789"));
  EXPECT_EQ(Await(HalfReadSome(a, 4)).data, "0123");
  EXPECT_FALSE(a->CloseRead());
  // Four of the ten bytes were taken, yet the write reports an error once the reader is gone.
  EXPECT_EQ(Get(pending).error(), ErrClosedPipe());
  EXPECT_EQ(Await(HalfWrite(b, "x")).error(), ErrClosedPipe());
  EXPECT_EQ(Await(HalfReadSome(a, 4)).err, ErrClosedPipe());
  // a still writes to b.
  auto w = Start(HalfWrite(a, "out"));
  EXPECT_EQ(Await(HalfReadSome(b, 8)).data, "out");
  EXPECT_EQ(*Get(w), 3u);
}

TEST(SudokuHalfPipe, CloseEndsBothWays) {
  auto [a, b] = newHalfPipe();
  auto r = Start(HalfReadSome(a, 8));
  auto w = Start(HalfWrite(a, "stuck"));
  // Both operations must be waiting, as the test is about one close ending both: the read with end
  // of stream, the write with a closed pipe.
  ASSERT_TRUE(testsupport::Eventually([&, a = a] { return a->ReadUnderWay() && a->WriteUnderWay(); }));
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(Get(r).err, ErrEof());
  EXPECT_EQ(Get(w).error(), ErrClosedPipe());
}

TEST(SudokuHalfPipe, Deadlines) {
  auto [a, b] = newHalfPipe();
  // A past deadline fails at once; a future one lets the read wait again.
  a->SetReadDeadline(Clock::now() - 1s);
  auto r = Await(HalfReadSome(a, 4));
  EXPECT_TRUE(r.err.Timeout());
  a->SetReadDeadline(Clock::now() + 1h);
  auto pending = Start(HalfReadSome(a, 4));
  ASSERT_TRUE(testsupport::Eventually([&, a = a] { return a->ReadUnderWay(); }));
  // A deadline that passes while the read waits ends it.
  a->SetReadDeadline(Clock::now() + 10ms);
  EXPECT_TRUE(Get(pending).err.Timeout());
  // The zero time point removes the deadline. With the expired one left in place, the next read
  // would time out at once.
  a->SetReadDeadline(TimePoint{});
  auto again = Start(HalfReadSome(a, 4));
  auto w = Start(HalfWrite(b, "ok"));
  EXPECT_EQ(Get(again).data, "ok");
  EXPECT_EQ(*Get(w), 2u);
  // Write deadlines: a write nobody reads ends with the time-out.
  b->SetWriteDeadline(Clock::now() + 10ms);
  auto stuck = Await(HalfWrite(b, "never"));
  EXPECT_TRUE(stuck.error().Timeout());
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel
