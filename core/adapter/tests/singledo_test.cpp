// Call coalescing with a reuse window: shared runs, stored outcomes, Reset
// and exceptions, with suspended (never blocked) waiters.
#include "common/singledo/singledo.hpp"
#include "common/singleflight/singleflight.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace krav::singledo {
namespace {

using namespace krav::testsupport;
using namespace std::chrono_literals;

// One Work serves every run within a test. The run number goes into the result, so a value tells
// which run made it: run 1 gives 7 + 100 = 107, run 2 gives 207.
struct Work {
  std::atomic<int> runs{0};
  // The first run waits here until the test opens it.
  AsyncSemaphore gate{0};
  std::promise<void> firstStarted;
  int value = 7;
  bool fail = false;
  bool throws = false;
};

// Taking the shared_ptr by value keeps Work alive in the coroutine frame while the run is
// suspended. Only run 1 signals and waits: a second set_value on the promise would throw, and
// later runs must be able to overtake a parked first one.
awaitable<krav::Result<int>> Compute(std::shared_ptr<Work> w) {
  const int n = ++w->runs;
  if (n == 1) {
    w->firstStarted.set_value();
    co_await w->gate.Acquire();
  }
  if (w->throws) throw std::runtime_error("boom");
  if (w->fail) co_return krav::Result<int>(errorf("failed run {}", n));
  co_return w->value + n * 100;
}

typename Single<int>::Func FuncOf(std::shared_ptr<Work> w) {
  return [w] { return Compute(w); };
}

// The Single is held by plain pointer, so each started call has to be collected before it goes out
// of scope.
awaitable<Outcome<int>> Call(Single<int>* s, std::shared_ptr<Work> w) { co_return co_await s->Do(FuncOf(w)); }

// The time lives behind a shared_ptr, so the function handed to Single sees each later Advance.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  typename Single<int>::NowFunc Func() const {
    auto p = ns;
    return [p] { return TimePoint(std::chrono::nanoseconds(p->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

TEST(SingleDo, ConcurrentCallersShareOneRunAndWaitersSuspend) {
  Single<int> s(10s);
  auto w = std::make_shared<Work>();
  auto first = Start(Call(&s, w));
  // Run 1 must be under way before the others call, or one of them could become the caller that is
  // not Shared.
  w->firstStarted.get_future().wait();
  // More waiters than runtime threads: blocked threads would starve the run.
  std::vector<std::future<Outcome<int>>> waiters;
  for (int i = 0; i < 64; ++i) waiters.push_back(Start(Call(&s, w)));
  // Callers that arrive only after the run has ended fall into the 10 s window, so they get 107
  // and Shared as well.
  w->gate.Release();
  auto a = Get(first);
  EXPECT_FALSE(a.Shared);
  EXPECT_EQ(a.Val, 107);
  for (auto& f : waiters) {
    auto b = Get(f);
    EXPECT_TRUE(b.Shared);
    EXPECT_EQ(b.Val, 107);
  }
  EXPECT_EQ(w->runs.load(), 1);
}

TEST(SingleDo, WindowReusesTheOutcomeUntilItEnds) {
  FakeClock clock;
  Single<int> s(10s, clock.Func());
  auto w = std::make_shared<Work>();
  // Opened in advance, the gate lets run 1 pass without parking.
  w->gate.Release();
  EXPECT_FALSE(Await(Call(&s, w)).Shared);
  clock.Advance(9900ms);
  auto reused = Await(Call(&s, w));
  EXPECT_TRUE(reused.Shared);
  EXPECT_EQ(reused.Val, 107);
  // 9.9 s + 0.1 s is exactly the window's length, which already counts as over.
  clock.Advance(100ms);
  auto fresh = Await(Call(&s, w));
  EXPECT_FALSE(fresh.Shared);
  EXPECT_EQ(fresh.Val, 207);
}

TEST(SingleDo, ErrorsAreSharedWithinTheWindow) {
  FakeClock clock;
  Single<int> s(1s, clock.Func());
  auto w = std::make_shared<Work>();
  w->gate.Release();
  w->fail = true;
  auto a = Await(Call(&s, w));
  ASSERT_TRUE(a.Err);
  EXPECT_FALSE(a.Shared);
  auto b = Await(Call(&s, w));
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Message(), "failed run 1");
  EXPECT_TRUE(b.Shared);
  EXPECT_EQ(w->runs.load(), 1);
}

TEST(SingleDo, ResetWhileRunningStartsAfreshAndDoesNotStoreTheOldRun) {
  FakeClock clock;
  Single<int> s(10s, clock.Func());
  auto w = std::make_shared<Work>();
  auto first = Start(Call(&s, w));
  w->firstStarted.get_future().wait();
  s.Reset();
  auto second = Await(Call(&s, w));  // runs anew instead of waiting
  EXPECT_FALSE(second.Shared);
  EXPECT_EQ(second.Val, 207);
  w->gate.Release();
  // The detached run still answers its own caller, but the next call must find 207 from run 2, not
  // this late 107.
  EXPECT_EQ(Get(first).Val, 107);
  auto third = Await(Call(&s, w));
  EXPECT_TRUE(third.Shared);
  EXPECT_EQ(third.Val, 207);
  s.Reset();
  s.Reset();  // idle: nothing changes
  EXPECT_FALSE(Await(Call(&s, w)).Shared);
}

TEST(SingleDo, ZeroWindowSharesOnlyOverlappingCalls) {
  Single<int> s(0s);
  auto w = std::make_shared<Work>();
  w->gate.Release();
  for (int i = 1; i <= 3; ++i) {
    auto r = Await(Call(&s, w));
    EXPECT_FALSE(r.Shared);
    EXPECT_EQ(r.Val, 7 + i * 100);
  }
}

TEST(SingleDo, AnExceptionReachesWaitersAndIsNotStored) {
  Single<int> s(10s);
  auto w = std::make_shared<Work>();
  w->throws = true;
  auto first = Start(Call(&s, w));
  w->firstStarted.get_future().wait();
  // If this call comes too late to join, it runs Compute itself and throws too, so b holds an
  // error either way.
  auto waiter = Start(Call(&s, w));
  w->gate.Release();
  auto a = Get(first);
  auto b = Get(waiter);
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(singleflight::IsPanicError(a.Err));
  EXPECT_TRUE(a.Err.Message().find("boom") != std::string::npos);
  ASSERT_TRUE(b.Err);
  // This is a plain bool, changed only once both calls have finished.
  w->throws = false;
  auto next = Await(Call(&s, w));
  EXPECT_FALSE(next.Err);
  EXPECT_FALSE(next.Shared);
}

}  // namespace
}  // namespace krav::singledo
