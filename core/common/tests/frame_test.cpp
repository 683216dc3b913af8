/*
 * Checks the shared result, error, context, coroutine mutex and JSON helpers through their visible
 * behaviour. Coroutines are driven in two ways: RunSync hands the outcome back to the test, while
 * Spawn returns nothing to wait on, so the mutex test counts finished coroutines itself. Time
 * limits in the tests are generous upper bounds, not measurements.
 */
#include "common/async.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace krav {
namespace {

Result<int> Half(int v) {
  if (v % 2) return errorf("odd value: {}", v);
  return v / 2;
}

TEST(Result, ChainsValuesAndErrors) {
  // 8 halves to 4, then 2, and the transform makes 20. In the failing chain below, 6 halves to 3,
  // which the second Half rejects, so its error is the one that comes out.
  auto r = Half(8).and_then(Half).transform([](int v) { return v * 10; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 20);

  auto bad = Half(6).and_then(Half);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "odd value: 3");
  EXPECT_EQ(bad.value_or(-1), -1);

  // Unlike a Result, a Status made with no arguments is a success.
  Status s;
  EXPECT_TRUE(s.ok());
  Status failed = errorf("x");
  EXPECT_FALSE(failed.ok());
}

// A result made with neither a value nor an error is never a success, also
// when its type has a default value: a task that ended without returning
// must not look like one that returned 0 or "".
TEST(Result, ADefaultMadeResultIsTheNoResultError) {
  struct Cases {
    bool ok;
    Error err;
  };
  const Cases cases[] = {
      {Result<int>().ok(), Result<int>().error()},
      {Result<std::string>().ok(), Result<std::string>().error()},
      {Result<std::vector<int>>().ok(), Result<std::vector<int>>().error()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.err.Is(ErrNoResult()));
    EXPECT_EQ(c.err.Message(), "no result");
  }
  Result<int> assigned;
  assigned = 0;
  EXPECT_TRUE(assigned.ok());
  EXPECT_EQ(*assigned, 0);
}

TEST(Error, WrapAndJoinKeepCausesTestable) {
  const Error sentinel = Error::New("intRanges error");
  // The sentinel is passed twice: first as the cause that Is finds, then as text for the message.
  auto wrapped = wrapf(sentinel, "{}, too many ranges", sentinel);
  EXPECT_EQ(wrapped.Message(), "intRanges error, too many ranges");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(Error::New("intRanges error").Is(sentinel));  // identity, not text

  // The empty error in the middle is dropped, leaving two causes and one newline between their
  // messages. Is, Timeout and Temporary look through both the join and the wrap to reach
  // ErrTimeout.
  auto joined = Error::Join({errorf("a"), Error(), wrapf(ErrTimeout(), "dial: {}", ErrTimeout())});
  EXPECT_EQ(joined.Message(), "a\ndial: i/o timeout");
  EXPECT_TRUE(joined.Is(ErrTimeout()));
  EXPECT_TRUE(joined.Timeout());
  EXPECT_TRUE(joined.Temporary());
  EXPECT_EQ(joined.Causes().size(), 2u);
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

TEST(Context, CancelTimeoutAndParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, std::chrono::hours(1));
  std::atomic<int> fired = 0;
  child->OnDone([&] { ++fired; });
  EXPECT_FALSE(child->Done());
  // The child's own limit is an hour away, so its end here can only come from the parent, and it
  // takes over the parent's ErrCanceled.
  cancel_parent({});
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err().Is(ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  cancel_child({});  // no second callback
  EXPECT_EQ(fired.load(), 1);

  auto [quick, _] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto err = RunSync(WaitDone(quick));
  EXPECT_TRUE(err.Is(ErrDeadline()));
  EXPECT_TRUE(err.Timeout());
}

awaitable<Result<int>> SlowValue() {
  co_await Sleep(std::chrono::seconds(30));
  co_return 7;
}

TEST(Context, WithContextCancelsTheOperation) {
  // The 10 s bound below lies between this 30 ms limit and the 30 s sleep, so the test passes only
  // if the context cuts the sleep short.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  auto start = Clock::now();
  auto r = RunSync(WithContext(ctx, SlowValue()));
  // Sleep ignores cancellation errors and returns; WithContext reports the
  // context's end only when the operation failed, so a finished sleep wins.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  (void)r;
}

// Two locks with separate jobs: mu is under test and alone guards inside and max_inside, while m
// and cv guard done and wake the waiting test.
struct LockProbe {
  AsyncMutex mu;
  int inside = 0, max_inside = 0, done = 0;
  std::mutex m;
  std::condition_variable cv;
};

// Coroutines take their state as parameters: a lambda's captures would die
// with the temporary closure.
awaitable<void> HoldLock(LockProbe& p) {
  auto g = co_await p.mu.Lock();
  p.max_inside = std::max(p.max_inside, ++p.inside);
  // Suspending while holding the lock gives the other coroutines a chance to enter. If mu let one
  // in, inside would reach 2 and max_inside would record it.
  co_await Sleep(std::chrono::milliseconds(1));
  --p.inside;
  g.Unlock();
  // Notifying with m held matters: the test cannot leave its wait and destroy the probe while
  // notify_all is still using cv.
  std::lock_guard l(p.m);
  ++p.done;
  p.cv.notify_all();
}

TEST(AsyncMutex, SerialisesCoroutinesAcrossAwaits) {
  LockProbe p;
  for (int i = 0; i < 16; ++i) Spawn(HoldLock(p));
  std::unique_lock l(p.m);
  ASSERT_TRUE(p.cv.wait_for(l, std::chrono::seconds(20), [&] { return p.done == 16; }));
  EXPECT_EQ(p.max_inside, 1);
}

TEST(Json, WritesLikeTheBridge) {
  boost::json::object o;
  o["z"] = "<a&b>";
  o["a"] = nullptr;
  o["n"] = 1.5;
  o["big"] = 1e21;
  o["s"] = std::string("\xff\n\xe2\x80\xa8");
  EXPECT_EQ(json::Write(o),
            R"({"z":"\u003ca\u0026b\u003e","a":null,"n":1.5,"big":1e+21,"s":"\ufffd\n\u2028"})");
  json::SortKeys(o);
  EXPECT_EQ(o.begin()->key(), "a");
  EXPECT_FALSE(json::Parse("{").ok());
}

}  // namespace
}  // namespace krav
