/*
 * Checks a capped exponential backoff and the SlowDown wrapper that uses it to delay operations
 * after repeated failures. Do runs an operation, counts its failures and clears both the failure
 * and the attempt counters on success, while Wait takes one delay from the backoff and can be
 * cancelled through its context. The backoff is first tested by its numbers alone, then through
 * the real clock, and last with a sleeper that records delays instead of waiting, so that many
 * concurrent operations finish at once.
 */
#include "component/slowdown/slowdown.hpp"

#include "common/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace krav::component::slowdown {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

TEST(Backoff, ForAttempt) {
  struct Case {
    double factor;
    ns min, max;
    double attempt;
    ns want;
  };
  const std::vector<Case> cases = {
      {2, 10ms, 1s, 0, 10ms},
      {2, 10ms, 1s, 3, 80ms},
      {2, 10ms, 1s, 7, 1s},        // 1.28 s, kept at Max
      {0, 10ms, 1s, 2, 40ms},      // Factor 0 means 2
      {3, 0ms, 0ms, 1, 300ms},     // Min 100 ms, Max 10 s by default
      {2, 0ms, 0ms, 20, 10s},
      {2, 2s, 1s, 0, 1s},          // Min above Max
      {2, 10ms, 1s, 1e6, 1s},      // overflows the product
      {1.5, 10ms, 1s, 1, 15ms},
  };
  // The expected value is Min times Factor to the attempt, capped at Max: 10 ms times 2 to the 3rd
  // gives 80 ms. Zero arguments are replaced by defaults first, so factor 3 with a zero Min gives
  // 100 ms times 3.
  for (auto& c : cases) {
    Backoff b(c.factor, false, c.min, c.max);
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.factor << " " << c.attempt;
  }
}

TEST(Backoff, JitterStaysBetweenMinAndTheProduct) {
  Backoff b(2, true, 10ms, 1s);
  for (int i = 0; i < 200; ++i) {
    // At attempt 0 the product equals Min, which leaves jitter no room. At attempt 2 the product
    // is 40 ms, so the delay falls from 10 ms up to but not including 40 ms.
    EXPECT_EQ(b.ForAttempt(0), 10ms);
    auto d = b.ForAttempt(2);
    EXPECT_GE(d, 10ms);
    EXPECT_LT(d, 40ms);
    EXPECT_LE(b.ForAttempt(1e6), 1s);
  }
}

TEST(Backoff, DurationCountsAttempts) {
  Backoff b(2, false, 10ms, 1s);
  EXPECT_EQ(b.Duration(), 10ms);
  EXPECT_EQ(b.Duration(), 20ms);
  EXPECT_EQ(b.Attempt(), 2u);
  b.AddAttempt();
  // Duration uses the current count and then raises it. Two calls and AddAttempt have brought it
  // to 3, hence 10 ms times 8.
  EXPECT_EQ(b.Duration(), 80ms);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0u);
  EXPECT_EQ(b.Duration(), 10ms);
}

TEST(SlowDown, DefaultsAndCounters) {
  auto s = New();
  EXPECT_EQ(s->backoff.Min, 10ms);
  EXPECT_EQ(s->backoff.Max, 1s);
  EXPECT_EQ(s->backoff.Factor, 2);
  EXPECT_TRUE(s->backoff.Jitter);
  EXPECT_EQ(s->errTimes.load(), 0);

  std::function<awaitable<Result<int>>()> fail = []() -> awaitable<Result<int>> { co_return errorf("no"); };
  std::function<awaitable<Result<int>>()> succeed = []() -> awaitable<Result<int>> { co_return 7; };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(RunSync(Do<int>(s, Context::Background(), fail)).ok());
  EXPECT_EQ(s->errTimes.load(), 3);
  // Raises the attempt count by hand, so the reset on success is visible whether or not the
  // failures above had to wait.
  s->backoff.AddAttempt();
  auto r = RunSync(Do<int>(s, Context::Background(), succeed));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(s->errTimes.load(), 0);
  EXPECT_EQ(s->backoff.Attempt(), 0u);
}

// The real wait: a short one passes, a cancelled context ends a long one.
TEST(SlowDown, WaitOnTheClock) {
  auto s = New();
  EXPECT_FALSE(RunSync(s->Wait(Context::Background())));
  EXPECT_EQ(s->backoff.Attempt(), 1u);

  // Makes the next delay at least an hour, so only the cancellation can end it within the 10 s
  // allowed below.
  s->backoff.Min = 1h;
  s->backoff.Max = 2h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto p = std::make_shared<std::promise<Error>>();
  auto f = p->get_future();
  // Everything is passed by value and nothing is captured: the coroutine keeps its parameters in
  // its own frame, so it stays valid even if the test returns early.
  auto wait = [](SlowDownPtr s, ContextPtr ctx, std::shared_ptr<std::promise<Error>> p) -> awaitable<void> {
    p->set_value(co_await s->Wait(ctx));
  };
  Spawn(wait(s, ctx, p));
  cancel(Error());
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get() == ErrCanceled());
}

struct WaitLog {
  std::mutex mu;
  std::set<int64_t> durations;
  int count = 0;
};

// Stands in for the real sleep: it records the delay and returns no error at once. It never
// suspends, so the lock is not held across a wait.
awaitable<Error> LogWait(std::shared_ptr<WaitLog> log, ns d) {
  std::lock_guard l(log->mu);
  log->durations.insert(d.count());
  ++log->count;
  co_return Error();
}

awaitable<void> FailOnce(SlowDownPtr s, std::shared_ptr<std::promise<void>> p) {
  std::function<awaitable<Result<int>>()> fail = []() -> awaitable<Result<int>> { co_return errorf("no"); };
  (void)co_await Do<int>(s, Context::Background(), fail);
  // Set only after Do has finished, so a ready future means this operation's counters are settled.
  p->set_value();
}

// Concurrent waits take distinct attempt numbers; concurrent failures keep
// the counters whole.
TEST(SlowDownStress, ConcurrentOperations) {
  auto log = std::make_shared<WaitLog>();
  Sleeper sleeper = [log](ContextPtr, ns d) { return LogWait(log, d); };
  auto s = New(sleeper);
  // Without jitter the delay depends on the attempt number alone, so equal delays would reveal a
  // number handed out twice.
  s->backoff.Jitter = false;
  s->backoff.Factor = 1.1;  // distinct waits for every attempt below
  // From a Min of 10 ms, attempt 63 gives about 4 s. A Max of 1 s would cut the later delays to
  // one value and hide their differences.
  s->backoff.Max = 1h;
  // Starts with many failures already counted, so that every operation has to wait, including the
  // first.
  s->errTimes.store(100);
  constexpr int kTasks = 64;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    Spawn(FailOnce(s, p));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  std::lock_guard l(log->mu);
  EXPECT_EQ(log->count, kTasks);
  // The set drops duplicates, so 64 entries mean 64 different attempt numbers.
  EXPECT_EQ(log->durations.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(s->backoff.Attempt(), static_cast<uint64_t>(kTasks));
  EXPECT_EQ(s->errTimes.load(), 100 + kTasks);
}

}  // namespace
}  // namespace krav::component::slowdown
