/*
 * Checks the wrappers that add read deadlines to a stream and to a datagram connection. A read
 * that runs out of time returns ErrTimeout while the read below it goes on; its late result is
 * stored and given to later reads. The two fakes make this controllable: Feed queues data under a
 * mutex and then releases a semaphore, and a read takes a permit before it looks at the queue.
 * Tests that need a read in flight wait for the fake's read counter before they move the deadline
 * or close, and the datagram tests also count the memory blocks still on loan.
 */
#include "net/deadline/conn.hpp"
#include "net/deadline/packet.hpp"

#include "common/buf/allocator.hpp"
#include "common/buf/buffer.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <string>
#include <thread>

namespace krav::net::deadline {
namespace {

using namespace std::chrono_literals;

// The span points into the string, which must not be resized or moved while a read is using it.
std::span<uint8_t> Span(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A stream whose data the test feeds; reads wait for it.
class FakeStream final : public StreamConn {
 public:
  void Feed(std::string_view s) {
    {
      std::lock_guard l(mu_);
      chunks_.push_back(Bytes(s));
    }
    // Released only after the chunk is queued, since a reader that wakes to an empty queue takes
    // the stream for closed.
    sem_.Release();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Counted before the wait, so a test can see that a read is pending here.
    ++reads;
    co_await sem_.Acquire();
    // The lock is taken after the wait and never held across a suspension, so Feed can get in
    // while a read is waiting.
    std::lock_guard l(mu_);
    if (chunks_.empty()) {
      sem_.Release();  // closed: every later read fails too
      co_return ErrClosed();
    }
    auto& c = chunks_.front();
    size_t n = std::min(b.size(), c.size());
    std::copy_n(c.begin(), n, b.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    // A chunk keeps its permit until it is drained. Reading "abc" with room for 2 gives "ab" and
    // returns the permit, so the next read gets "c" without waiting for another Feed.
    if (c.empty())
      chunks_.pop_front();
    else
      sem_.Release();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error Close() override {
    sem_.Release();
    return Error();
  }
  // Deadlines are recorded but not enforced, so a timeout seen in these tests comes from the
  // wrapper.
  Error SetDeadline(TimePoint t) override {
    deadline = t;
    return Error();
  }
  Error SetReadDeadline(TimePoint t) override {
    readDeadline = t;
    return Error();
  }

  std::atomic<int> reads{0};
  std::atomic<TimePoint> deadline{};
  std::atomic<TimePoint> readDeadline{};

 private:
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> chunks_;
  AsyncSemaphore sem_{0};
};

struct ReadOut {
  ReadOut() = default;
  ReadOut(Error e, std::string d) : err(std::move(e)), data(std::move(d)) {}
  Error err;
  std::string data;
};

awaitable<ReadOut> ReadSome(std::shared_ptr<Conn> c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await c->Read(Span(s));
  if (!r.ok()) co_return ReadOut(r.error(), "");
  s.resize(*r);
  co_return ReadOut(Error(), s);
}

using testsupport::Eventually;

// Members are initialized in the order they are declared, so up must stay before c, which is built
// from it.
struct Fixture {
  std::shared_ptr<FakeStream> up = std::make_shared<FakeStream>();
  std::shared_ptr<Conn> c = NewConn(up);
};

TEST(DeadlineConn, NoDeadlineReadsDirect) {
  Fixture f;
  EXPECT_TRUE(f.c->ReaderReplaceable());
  EXPECT_TRUE(f.c->WriterReplaceable());
  EXPECT_EQ(f.c->Upstream(), f.up);
  f.up->Feed("abc");
  auto r = RunSync(ReadSome(f.c, 8));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, "abc");
  EXPECT_TRUE(f.c->ReaderReplaceable());
}

TEST(DeadlineConn, TimeoutThenLateDataDeliveredInOrder) {
  Fixture f;
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_FALSE(f.c->ReaderReplaceable());
  auto r = RunSync(ReadSome(f.c, 16));
  EXPECT_EQ(r.err, ErrTimeout());
  EXPECT_FALSE(f.c->ReaderReplaceable());  // the background read is in flight
  // The deadline stays passed: reads fail at once.
  EXPECT_EQ(RunSync(ReadSome(f.c, 16)).err, ErrTimeout());

  f.up->Feed("hello world");
  // The zero TimePoint removes the deadline. The bytes fetched by the read that timed out must now
  // be delivered, not dropped.
  ASSERT_FALSE(f.c->SetReadDeadline(TimePoint{}));
  // The stored result comes in pieces, in order.
  for (const char* want : {"hell", "o wo", "rld"}) {
    // Reads of 4 split the 11 bytes into 4 + 4 + 3; the last one returns what is left and does not
    // wait for more.
    auto p = RunSync(ReadSome(f.c, 4));
    EXPECT_FALSE(p.err);
    EXPECT_EQ(p.data, want);
  }
  // The reader may be bypassed again only now, with no deadline set, no read in flight and no
  // stored bytes left.
  EXPECT_TRUE(f.c->ReaderReplaceable());
  f.up->Feed("next");
  EXPECT_EQ(RunSync(ReadSome(f.c, 8)).data, "next");
}

TEST(DeadlineConn, DataInTimeAndExtension) {
  Fixture f;
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 10s));
  f.up->Feed("quick");
  auto r = RunSync(ReadSome(f.c, 8));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, "quick");

  // Extended while a read waits: the read outlives the first deadline.
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 200ms));
  // The earlier "quick" read is already in the counter, so the wait below compares with this value
  // and not with zero.
  const int before = f.up->reads.load();
  auto fut = std::async(std::launch::async, [&f] { return RunSync(ReadSome(f.c, 8)); });
  // The read is pending at the upstream before the deadline moves.
  ASSERT_TRUE(Eventually([&] { return f.up->reads.load() > before; }));
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 20s));
  // 400 ms reach well past the first deadline of 200 ms. Had the extension not reached the waiting
  // read, it would have timed out before "late" was fed.
  std::this_thread::sleep_for(400ms);
  f.up->Feed("late");
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto late = fut.get();
  EXPECT_FALSE(late.err);
  EXPECT_EQ(late.data, "late");
}

TEST(DeadlineConn, PastDeadlineAndReset) {
  Fixture f;
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() - 1s));
  auto t0 = Clock::now();
  EXPECT_EQ(RunSync(ReadSome(f.c, 4)).err, ErrTimeout());
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(ErrTimeout().Timeout());
  EXPECT_TRUE(ErrTimeout().Temporary());
  EXPECT_EQ(ErrTimeout().Message(), "i/o timeout");

  // A passed deadline moved into the future: reads wait again.
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 20s));
  f.up->Feed("ok");
  EXPECT_EQ(RunSync(ReadSome(f.c, 4)).data, "ok");
}

TEST(DeadlineConn, DeadlineSetFromAnotherThreadEndsWaitingRead) {
  Fixture f;
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 20s));
  auto fut = std::async(std::launch::async, [&f] { return RunSync(ReadSome(f.c, 8)); });
  // Moving the deadline before the read is pending would only test the case of a deadline that has
  // already passed.
  ASSERT_TRUE(Eventually([&] { return f.up->reads.load() == 1; }));
  std::thread([&f] { (void)f.c->SetReadDeadline(Clock::now() - 1s); }).join();
  // The 10 s limit is shorter than the original 20 s deadline, so a result in time must come from
  // the new one.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().err, ErrTimeout());
}

TEST(DeadlineConn, CloseWakesPendingRead) {
  Fixture f;
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 20s));
  auto fut = std::async(std::launch::async, [&f] { return RunSync(ReadSome(f.c, 8)); });
  ASSERT_TRUE(Eventually([&] { return f.up->reads.load() == 1; }));
  // The close leaves the fake with a permit but no chunk, which a pending read there answers with
  // ErrClosed.
  std::thread([&f] { (void)f.c->Close(); }).join();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().err, ErrClosed());
}

TEST(DeadlineConn, DeadlineDuringDirectReadPassesThrough) {
  Fixture f;
  auto fut = std::async(std::launch::async, [&f] { return RunSync(ReadSome(f.c, 8)); });
  ASSERT_TRUE(Eventually([&] { return f.up->reads.load() == 1; }));
  auto t = Clock::now() + 1h;
  ASSERT_FALSE(f.c->SetReadDeadline(t));
  // The read began without a deadline and so went straight to the stream, where the wrapper has no
  // hold on it. The new deadline is therefore handed to the stream itself.
  EXPECT_EQ(f.up->readDeadline.load(), t);
  f.up->Feed("direct");
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().data, "direct");
  EXPECT_TRUE(f.c->ReaderReplaceable());  // pass-through for good
}

TEST(DeadlineConn, SetDeadlineOnlyTouchesUpstream) {
  Fixture f;
  auto t = Clock::now() + 1h;
  ASSERT_FALSE(f.c->SetDeadline(t));
  EXPECT_EQ(f.up->deadline.load(), t);
  EXPECT_TRUE(f.c->ReaderReplaceable());  // no wrapper read deadline
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 1h));
  // With no direct read pending, the wrapper keeps the read deadline to itself and the stream
  // never sees it.
  EXPECT_EQ(f.up->readDeadline.load(), TimePoint{});
}

awaitable<ReadOut> ReadIntoBuffer(std::shared_ptr<Conn> c, size_t cap) {
  std::vector<uint8_t> mem(cap);
  // The buffer works on mem, so cap limits how much one read can take; mem stays in the coroutine
  // frame until the bytes are copied out.
  auto b = buf::Buffer::With(mem);
  auto st = co_await c->ReadBuffer(b);
  if (!st.ok()) co_return ReadOut(st.error(), "");
  auto bytes = b.Bytes();
  co_return ReadOut(Error(), std::string(bytes.begin(), bytes.end()));
}

TEST(DeadlineConn, ReadBufferTakesStoredBytes) {
  Fixture f;
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_EQ(RunSync(ReadIntoBuffer(f.c, 6)).err, ErrTimeout());
  f.up->Feed("abcdef");
  ASSERT_FALSE(f.c->SetReadDeadline(Clock::now() + 20s));
  // The read that timed out receives the 6 bytes late. With room for 4 the first call takes
  // "abcd", and the other two stay stored for the next.
  EXPECT_EQ(RunSync(ReadIntoBuffer(f.c, 4)).data, "abcd");
  EXPECT_EQ(RunSync(ReadIntoBuffer(f.c, 4)).data, "ef");
}

// A datagram connection lending pooled blocks, counting those not given back.
class FakePacket final : public DatagramConn {
 public:
  void Feed(std::string_view s) {
    {
      std::lock_guard l(mu_);
      queue_.push_back(Bytes(s));
    }
    sem_.Release();
  }
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await Next();
    if (!d) co_return ErrClosed();
    // What does not fit is lost, because the datagram has already left the queue.
    size_t n = std::min(b.size(), d->size());
    std::copy_n(d->begin(), n, b.begin());
    co_return std::make_pair(n, from);
  }
  awaitable<Result<PacketRead>> WaitReadFrom() override {
    auto d = co_await Next();
    if (!d) co_return ErrClosed();
    // The block is taken only once a datagram is there.
    buf::Block blk = buf::Get(static_cast<std::ptrdiff_t>(d->size()));
    std::copy(d->begin(), d->end(), blk.data);
    ++*lent;
    PacketRead out;
    out.data = std::span<const uint8_t>(blk.data, d->size());
    // Captures the block and the shared counter by value, so it works even after the fake is gone.
    // It must be called exactly once: the data span is valid until then, and a second call would
    // return the block twice.
    out.release = [blk, counter = lent] {
      (void)buf::Put(blk);
      --*counter;
    };
    out.from = from;
    co_return out;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr) override { co_return b.size(); }
  Error Close() override {
    sem_.Release();
    return Error();
  }

  std::shared_ptr<std::atomic<int>> lent = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> reads{0};  // reads started, pending ones included
  AddrPtr from = std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, 1), 53);

 private:
  // Gives nothing once the connection is closed and the queue is empty, and returns the permit so
  // that later reads fail as well. A datagram is taken whole, so unlike in the stream no permit
  // goes back after a success.
  awaitable<std::optional<std::vector<uint8_t>>> Next() {
    ++reads;
    co_await sem_.Acquire();
    std::lock_guard l(mu_);
    if (queue_.empty()) {
      sem_.Release();
      co_return std::nullopt;
    }
    auto d = std::move(queue_.front());
    queue_.pop_front();
    co_return d;
  }
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  AsyncSemaphore sem_{0};
};

awaitable<ReadOut> PacketReadFrom(std::shared_ptr<NetPacketConn> c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await c->ReadFrom(Span(s));
  if (!r.ok()) co_return ReadOut(r.error(), "");
  s.resize(r->first);
  co_return ReadOut(Error(), s);
}

awaitable<Result<PacketRead>> PacketWaitRead(std::shared_ptr<NetPacketConn> c) {
  co_return co_await c->WaitReadFrom();
}

TEST(DeadlinePacket, NoDeadlineReadsDirect) {
  auto up = std::make_shared<FakePacket>();
  auto c = NewNetPacketConn(up);
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_FALSE(c->NeedAdditionalReadDeadline());
  EXPECT_EQ(c->Upstream(), up);
  up->Feed("dgram");
  EXPECT_EQ(RunSync(PacketReadFrom(c, 16)).data, "dgram");
  EXPECT_EQ(up->lent->load(), 0);
}

TEST(DeadlinePacket, LateDatagramLendsAndReleasesBlocks) {
  auto up = std::make_shared<FakePacket>();
  auto c = NewNetPacketConn(up);

  // Plain form: timed out, the pending read holds no block.
  ASSERT_FALSE(c->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_EQ(RunSync(PacketReadFrom(c, 4)).err, ErrTimeout());
  // The fake takes a block only when a datagram is there, so a read that is still waiting holds no
  // memory.
  EXPECT_EQ(up->lent->load(), 0);
  up->Feed("datagram");
  // The stored datagram holds its block until a read takes it.
  ASSERT_TRUE(Eventually([&] { return up->lent->load() == 1; }));
  // Going around the wrapper now would lose the stored datagram.
  EXPECT_FALSE(c->ReaderReplaceable());
  ASSERT_FALSE(c->SetReadDeadline(TimePoint{}));
  auto r = RunSync(PacketReadFrom(c, 4));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, "data");  // the rest of the datagram is gone
  // The copying read gives the block back itself, even though it passed on just 4 of the 8 bytes.
  EXPECT_EQ(up->lent->load(), 0);

  // Lending form: the caller owns the block until it releases it.
  ASSERT_FALSE(c->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_EQ(RunSync(PacketWaitRead(c)).error(), ErrTimeout());
  EXPECT_EQ(up->lent->load(), 0);
  up->Feed("second");
  // A new deadline in the future, instead of none, shows that a stored datagram is delivered under
  // an active deadline too.
  ASSERT_FALSE(c->SetReadDeadline(Clock::now() + 20s));
  auto got = RunSync(PacketWaitRead(c));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "second");
  ASSERT_TRUE(got->from);
  EXPECT_EQ(got->from->String(), up->from->String());
  // The block has passed from the wrapper to the caller and stays on loan until release() below.
  EXPECT_EQ(up->lent->load(), 1);
  got->release();
  EXPECT_EQ(up->lent->load(), 0);
}

TEST(DeadlinePacket, DroppedWrapperReleasesStoredDatagram) {
  auto up = std::make_shared<FakePacket>();
  {
    auto c = NewNetPacketConn(up);
    ASSERT_FALSE(c->SetReadDeadline(Clock::now() + 50ms));
    EXPECT_EQ(RunSync(PacketWaitRead(c)).error(), ErrTimeout());
    up->Feed("orphan");
    ASSERT_TRUE(Eventually([&] { return up->lent->load() == 1; }));
  }
  // The block above dropped the last handle to the wrapper while it still stored "orphan". Its
  // destruction has to release the datagram, as no read will come to do it.
  EXPECT_EQ(up->lent->load(), 0);
}

TEST(DeadlinePacket, CloseWakesPendingRead) {
  auto up = std::make_shared<FakePacket>();
  auto c = NewNetPacketConn(up);
  ASSERT_FALSE(c->SetReadDeadline(Clock::now() + 20s));
  // The lambda holds its own handle, so the wrapper stays alive for as long as the reading thread
  // needs it.
  auto fut = std::async(std::launch::async, [c] { return RunSync(PacketReadFrom(c, 8)); });
  ASSERT_TRUE(Eventually([&] { return up->reads.load() > 0; }));  // the read is pending
  std::thread([c] { (void)c->Close(); }).join();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().err, ErrClosed());
}

}  // namespace
}  // namespace krav::net::deadline
