#include "net/deadline/pipe.hpp"

#include "common/buf/buffer.hpp"
#include "net/socket/socket_core.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace krav::net::deadline {
namespace {

using namespace std::chrono_literals;

struct PipeRead {
  PipeRead() = default;
  PipeRead(Error e, std::string d) : err(std::move(e)), data(std::move(d)) {}
  Error err;
  std::string data;
};

awaitable<PipeRead> ReadFromPipe(StreamConnPtr c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  if (!r.ok()) co_return PipeRead(r.error(), "");
  s.resize(*r);
  co_return PipeRead(Error(), s);
}

awaitable<Result<size_t>> WriteAll(StreamConnPtr c, std::string s) {
  co_return co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A write running on a task of its own, as a peer would.
std::future<Result<size_t>> StartWrite(StreamConnPtr c, std::string s) {
  return std::async(std::launch::async, [c, s] { return RunSync(WriteAll(c, s)); });
}

std::future<PipeRead> StartRead(StreamConnPtr c, size_t n) {
  return std::async(std::launch::async, [c, n] { return RunSync(ReadFromPipe(c, n)); });
}

awaitable<Result<buf::Buffer>> WaitBuffer(std::shared_ptr<pipe> p) { co_return co_await p->WaitReadBuffer(); }

std::string Text(const buf::Buffer& b) { return {b.Bytes().begin(), b.Bytes().end()}; }

bool Ready(auto& fut, std::chrono::seconds d = 10s) { return fut.wait_for(d) == std::future_status::ready; }

TEST(Pipe, ShortReadsTakeOneWriteInPieces) {
  auto [a, b] = Pipe();
  auto w = StartWrite(a, "0123456789");
  std::string got;
  for (const char* want : {"0123", "4567"}) {
    auto r = RunSync(ReadFromPipe(b, 4));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.data, want);
    got += r.data;
  }
  // Two bytes are still offered: the write cannot have finished.
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  auto last = RunSync(ReadFromPipe(b, 4));
  EXPECT_EQ(last.data, "89");
  ASSERT_TRUE(Ready(w));
  auto n = w.get();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
}

TEST(Pipe, EmptyWriteWaitsForARead) {
  auto [a, b] = Pipe();
  auto w = StartWrite(a, "");
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  auto r = RunSync(ReadFromPipe(b, 8));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, "");
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(*w.get(), 0u);
}

TEST(Pipe, FullDuplexAndAddresses) {
  auto [a, b] = Pipe();
  auto wa = StartWrite(a, "ping");
  auto wb = StartWrite(b, "pong");
  EXPECT_EQ(RunSync(ReadFromPipe(b, 8)).data, "ping");
  EXPECT_EQ(RunSync(ReadFromPipe(a, 8)).data, "pong");
  ASSERT_TRUE(Ready(wa) && Ready(wb));
  EXPECT_EQ(a->LocalAddr()->Network(), "pipe");
  EXPECT_EQ(a->RemoteAddr()->String(), "pipe");
}

TEST(Pipe, ReaderGoneEndsWriterWithClosedPipe) {
  auto [a, b] = Pipe();
  auto w = StartWrite(b, "0123456789");
  EXPECT_EQ(RunSync(ReadFromPipe(a, 4)).data, "0123");
  EXPECT_FALSE(a->Close());
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(w.get().error(), ErrClosedPipe());
  EXPECT_EQ(RunSync(ReadFromPipe(b, 4)).err, ErrEof());
  EXPECT_EQ(RunSync(ReadFromPipe(a, 4)).err, ErrClosedPipe());
  EXPECT_EQ(RunSync(WriteAll(b, "x")).error(), ErrClosedPipe());
  EXPECT_FALSE(a->Close());  // twice: nothing more
  EXPECT_EQ(a->SetDeadline(Clock::now()), ErrClosedPipe());
  EXPECT_EQ(b->SetReadDeadline(Clock::now()), ErrClosedPipe());
  EXPECT_EQ(b->SetWriteDeadline(Clock::now()), ErrClosedPipe());
  EXPECT_EQ(ErrClosedPipe().Message(), "io: read/write on closed pipe");
}

TEST(Pipe, CloseFromAnotherThreadWakesBothEnds) {
  auto [a, b] = Pipe();
  auto r = StartRead(a, 8);   // waits for b's data
  auto w = StartWrite(a, "stuck");  // waits for b's reader
  auto& end = static_cast<pipe&>(*a);
  ASSERT_TRUE(testsupport::Eventually([&] { return end.ReadUnderWay() && end.WriteUnderWay(); }));
  std::thread([b = b] { (void)b->Close(); }).join();
  ASSERT_TRUE(Ready(r) && Ready(w));
  EXPECT_EQ(r.get().err, ErrEof());
  EXPECT_EQ(w.get().error(), ErrClosedPipe());
}

TEST(Pipe, DeadlinesPerEndAndDirection) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->SetReadDeadline(Clock::now() - 1s));
  auto r = RunSync(ReadFromPipe(a, 4));
  EXPECT_EQ(r.err.Message(), "read pipe: i/o timeout");
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_TRUE(r.err.Is(ErrTimeout()));
  // The other end and the other direction are unaffected.
  auto wa = StartWrite(a, "ok");
  EXPECT_EQ(RunSync(ReadFromPipe(b, 4)).data, "ok");
  ASSERT_TRUE(Ready(wa));
  EXPECT_TRUE(wa.get().ok());

  // Cleared: reads wait again.
  ASSERT_FALSE(a->SetReadDeadline(TimePoint{}));
  auto ra = StartRead(a, 4);
  EXPECT_EQ(ra.wait_for(50ms), std::future_status::timeout);
  auto wb = StartWrite(b, "back");
  ASSERT_TRUE(Ready(ra) && Ready(wb));
  EXPECT_EQ(ra.get().data, "back");

  // A write nobody reads ends at its deadline.
  ASSERT_FALSE(b->SetWriteDeadline(Clock::now() + 50ms));
  auto wt = RunSync(WriteAll(b, "unread"));
  EXPECT_EQ(wt.error().Message(), "write pipe: i/o timeout");
  // A deadline passing while a read waits ends it.
  ASSERT_FALSE(b->SetDeadline(Clock::now() + 50ms));
  EXPECT_TRUE(RunSync(ReadFromPipe(b, 4)).err.Timeout());
}

TEST(Pipe, WaitReadBufferLayout) {
  auto [a, b] = Pipe();
  auto pb = std::static_pointer_cast<pipe>(b);
  std::string big(40000, 'z');
  auto w = StartWrite(a, big);
  auto first = RunSync(WaitBuffer(pb));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Len(), 32768u);
  EXPECT_EQ(first->Start(), 0u);
  auto second = RunSync(WaitBuffer(pb));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Len(), 40000u - 32768u);
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(*w.get(), 40000u);

  EXPECT_FALSE(pb->InitializeReadWaiter({.FrontHeadroom = 16, .RearHeadroom = 8, .MTU = 100}));
  auto w2 = StartWrite(a, std::string(150, 'y'));
  auto third = RunSync(WaitBuffer(pb));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Start(), 16u);
  EXPECT_EQ(third->Len(), 100u);
  EXPECT_GE(third->FreeLen(), 8u);
  EXPECT_EQ(Text(*RunSync(WaitBuffer(pb))), std::string(50, 'y'));
  ASSERT_TRUE(Ready(w2));
}

TEST(Pipe, NoRoomReaderNeverStrandsTheWriter) {
  auto [a, b] = Pipe();
  auto pb = std::static_pointer_cast<pipe>(b);
  pb->InitializeReadWaiter({.FrontHeadroom = 20000, .RearHeadroom = 20000, .MTU = 0});
  auto w = StartWrite(a, "0123456789");
  auto r = RunSync(WaitBuffer(pb));
  EXPECT_EQ(r.error().Message(), "read pipe: short buffer");
  EXPECT_TRUE(r.error().Is(ErrShortBuffer()));
  // Nothing was taken: a plain read still gets every byte, then the write ends.
  EXPECT_EQ(RunSync(ReadFromPipe(b, 4)).data, "0123");
  EXPECT_EQ(RunSync(ReadFromPipe(b, 16)).data, "456789");
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(*w.get(), 10u);

  // And with the reader gone, the writer gets the closed-pipe error.
  auto w2 = StartWrite(a, "again");
  EXPECT_FALSE(RunSync(WaitBuffer(pb)).ok());
  (void)b->Close();
  ASSERT_TRUE(Ready(w2));
  EXPECT_EQ(w2.get().error(), ErrClosedPipe());
}

TEST(Pipe, WritersOfOneEndTakeTurns) {
  auto [a, b] = Pipe();
  auto w1 = StartWrite(a, "aaaa");
  auto w2 = StartWrite(a, "bbbb");
  std::string got;
  while (got.size() < 8) {
    auto r = RunSync(ReadFromPipe(b, 2));
    ASSERT_FALSE(r.err);
    got += r.data;
  }
  ASSERT_TRUE(Ready(w1) && Ready(w2));
  EXPECT_TRUE(got == "aaaabbbb" || got == "bbbbaaaa") << got;
}

awaitable<Result<size_t>> ReadWithContext(StreamConnPtr c, ContextPtr ctx) {
  std::vector<uint8_t> b(4);
  co_return co_await WithContext<size_t>(ctx, c->Read(b));
}

TEST(Pipe, ContextEndsWaitingReadWithoutTakingBytes) {
  auto [a, b] = Pipe();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = RunSync(ReadWithContext(a, ctx));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ctx->Err());
  // The end still works afterwards.
  auto w = StartWrite(b, "still");
  EXPECT_EQ(RunSync(ReadFromPipe(a, 8)).data, "still");
  ASSERT_TRUE(Ready(w));
  cancel(Error());
}

// A destination that keeps what is written to it, or fails every write.
class Collector final : public StreamConn {
 public:
  explicit Collector(bool fail = false) : fail_(fail) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEof(); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (fail_) co_return Error::New("collector: write refused");
    std::lock_guard l(mu_);
    got_.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override { return Error(); }
  std::string Got() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  const bool fail_;
  mutable std::mutex mu_;
  std::string got_;
};

awaitable<Result<int64_t>> MoveTo(StreamConnPtr from, StreamConnPtr to, int64_t limit) {
  co_return co_await std::static_pointer_cast<pipe>(from)->WriteTo(std::move(to), limit);
}

std::future<Result<int64_t>> StartMove(StreamConnPtr from, StreamConnPtr to, int64_t limit) {
  return std::async(std::launch::async, [=] { return RunSync(MoveTo(from, to, limit)); });
}

// The writer's bytes reach the destination in order up to the limit; the
// rest of the write that crossed the limit is read as usual.
TEST(Pipe, WriteToMovesUpToItsLimitInOrder) {
  for (bool writeFirst : {false, true}) {
    SCOPED_TRACE(writeFirst);
    auto [a, b] = Pipe();
    auto dst = std::make_shared<Collector>();
    std::future<Result<size_t>> first;
    // A write already offered when the move starts is taken as well.
    if (writeFirst) first = StartWrite(a, "hello ");
    auto moved = StartMove(b, dst, 14);
    if (!writeFirst) first = StartWrite(a, "hello ");
    ASSERT_TRUE(Ready(first));
    ASSERT_TRUE(first.get().ok());
    auto second = StartWrite(a, "world, and more");
    ASSERT_TRUE(Ready(moved));
    auto n = moved.get();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 14);
    EXPECT_EQ(dst->Got(), "hello world, a");
    auto rest = RunSync(ReadFromPipe(b, 64));
    EXPECT_EQ(rest.data, "nd more");
    ASSERT_TRUE(Ready(second));
    EXPECT_EQ(*second.get(), 15u);
  }
}

// The other end closing gives what was moved, without an error; a
// destination that fails gives its error and withdraws the sink.
TEST(Pipe, WriteToEndsAtTheEndOfStreamOrAFailedDestination) {
  {
    auto [a, b] = Pipe();
    auto dst = std::make_shared<Collector>();
    auto moved = StartMove(b, dst, 100);
    auto w = StartWrite(a, "abc");
    ASSERT_TRUE(Ready(w));
    (void)a->Close();
    ASSERT_TRUE(Ready(moved));
    auto n = moved.get();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(dst->Got(), "abc");
  }
  {
    auto [a, b] = Pipe();
    auto moved = StartMove(b, std::make_shared<Collector>(true), 100);
    auto w = StartWrite(a, "abc");
    ASSERT_TRUE(Ready(moved));
    auto n = moved.get();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), "collector: write refused");
    // The write ended either way (taken by the reader before it failed, or
    // failed inside the destination); the sink is gone, so later bytes are
    // read as usual.
    ASSERT_TRUE(Ready(w));
    auto later = StartWrite(a, "later");
    EXPECT_EQ(RunSync(ReadFromPipe(b, 16)).data, "later");
    ASSERT_TRUE(Ready(later));
  }
}

// An aborted end is a reset at the other one: it ends a WriteTo at once,
// even while a write into its destination is stuck, and runs the other
// end's hook once (at once when set after the abort). A close is no reset.
TEST(Pipe, AbortIsAResetAtTheOtherEnd) {
  const Error& reset = socket::ErrConnectionReset();
  auto [a, b] = Pipe();
  auto [c, d] = Pipe();  // c: a destination nobody reads, so a write to it stays stuck
  auto& far = static_cast<pipe&>(*b);
  int hooked = 0;
  far.OnPeerAbort([&] { ++hooked; });
  auto moved = StartMove(b, c, 100);
  ASSERT_TRUE(testsupport::Eventually([&] { return far.ReadUnderWay(); }));
  auto w = StartWrite(a, "stuck");  // into c, on the writer's task
  ASSERT_TRUE(testsupport::Eventually([&] { return static_cast<pipe&>(*c).WriteUnderWay(); }));
  (void)static_cast<pipe&>(*a).Abort();
  EXPECT_EQ(hooked, 1);
  ASSERT_TRUE(Ready(moved, 5s));
  auto n = moved.get();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(reset)) << n.error().Message();
  EXPECT_TRUE(RunSync(ReadFromPipe(b, 4)).err.Is(reset));
  EXPECT_TRUE(RunSync(WriteAll(b, "x")).error().Is(reset));
  (void)c->Close();  // lets the stuck write go
  ASSERT_TRUE(Ready(w));
  far.OnPeerAbort([&] { ++hooked; });
  EXPECT_EQ(hooked, 2);

  auto [e, f] = Pipe();
  int quiet = 0;
  static_cast<pipe&>(*f).OnPeerAbort([&] { ++quiet; });
  (void)e->Close();
  EXPECT_EQ(RunSync(ReadFromPipe(f, 4)).err, ErrEof());
  EXPECT_EQ(quiet, 0);
}

}  // namespace
}  // namespace krav::net::deadline
