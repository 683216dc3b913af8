/*
 * Checks that batch tasks keep to a concurrency limit, that the first error cancels the batch's
 * context and stays the reported one, and that run-once guards run their function a single time
 * even if it throws. The batch tests queue coroutines with Go, wait for them, then read results by
 * key. To make concurrency visible, tasks park on a semaphore that the test opens permit by
 * permit, while atomic counters record how far they got.
 */
#include "common/batch/batch.hpp"
#include "common/once/once.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace krav {
namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;

// Shared by the test and its tasks. The semaphore starts without permits, so a started task stays
// parked until the test releases one.
struct Gate {
  AsyncSemaphore open{0};
  std::atomic<int> started{0}, finished{0}, running{0}, peak{0};
};

TEST(Batch, RunsAtMostTheLimitAtOnce) {
  auto [b, ctx] = batch::New<bool>(Context::Background(), batch::WithConcurrencyNum(50));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 60; ++i) {
    b->Go(fmt::format("proxy-{}", i), [gate]() -> awaitable<Result<bool>> {
      ++gate->started;
      const int now = ++gate->running;
      // Raises peak to now unless it is already as high. A failed exchange reloads p: with now 7
      // and p 5, if another task stores 8 first, p becomes 8 and the loop ends.
      for (int p = gate->peak; now > p && !gate->peak.compare_exchange_weak(p, now);) {
      }
      co_await gate->open.Acquire();  // held until the test lets one go
      // Lowered before the task ends, so the task that takes over its token isn't counted beside
      // it, which would push peak to 51.
      --gate->running;
      ++gate->finished;
      co_return true;
    });
  }
  // Counts queued tasks too: all 60, though only 50 can start.
  EXPECT_EQ(b->Running(), 60u);
  ASSERT_TRUE(Eventually([&] { return gate->started == 50; }));
  EXPECT_EQ(gate->started, 50);  // the other ten wait for a token

  gate->open.Release();  // one finishes, so exactly one waiting task starts
  ASSERT_TRUE(Eventually([&] { return gate->finished == 1 && gate->started == 51; }));
  EXPECT_EQ(gate->started, 51);

  // RunSync blocks, so the wait gets its own thread while this one releases the other 59 permits.
  auto all = std::async(std::launch::async, [b = b] { RunSync(b->Wait()); });
  for (int i = 0; i < 59; ++i) gate->open.Release();
  ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate->finished, 60);
  EXPECT_EQ(gate->peak, 50);
  EXPECT_EQ(b->Running(), 0u);
  auto results = b->Results();
  EXPECT_EQ(results.size(), 60u);
  for (const auto& [key, r] : results) EXPECT_TRUE(r.Value && !r.Err) << key;
  EXPECT_FALSE(b->Err());
  EXPECT_FALSE(ctx->Done());
}

TEST(Batch, FirstErrorCancelsAndStays) {
  auto [b, ctx] = batch::New<bool>(Context::Background());
  b->Go("a", []() -> awaitable<Result<bool>> { co_return errorf("dial failed"); });
  // Waiting here before queuing more makes "a" certain to be the first error.
  ASSERT_TRUE(b->WaitFor(10s));
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err().Is(ErrCanceled()));

  // Later tasks still run; a second error is kept only in the results.
  b->Go("b", []() -> awaitable<Result<bool>> { co_return errorf("timeout"); });
  b->Go("c", []() -> awaitable<Result<bool>> { co_return true; });
  ASSERT_TRUE(b->WaitFor(10s));
  auto first = b->Err();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Key, "a");
  EXPECT_EQ(first->Err.Message(), "dial failed");
  EXPECT_EQ(b->ResultOf("b")->Err.Message(), "timeout");
  EXPECT_FALSE(b->ResultOf("b")->Value);
  EXPECT_TRUE(b->ResultOf("c")->Value);

  b->Go("c", []() -> awaitable<Result<bool>> { co_return false; });  // same key replaces
  ASSERT_TRUE(b->WaitFor(10s));
  EXPECT_FALSE(b->ResultOf("c")->Value);
  EXPECT_EQ(b->Results().size(), 3u);
  EXPECT_FALSE(b->ResultOf("missing"));
}

TEST(Batch, ThrowingTaskGivesItsTokenBack) {
  auto [b, ctx] = batch::New<int>(Context::Background(), batch::WithConcurrencyNum(0));  // taken as 1
  // With a single token, a throw that kept it would leave "next" waiting and WaitFor would time
  // out.
  b->Go("boom", []() -> awaitable<Result<int>> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the throw comes when the body runs,
    // not when the lambda is called.
    co_return 0;
  });
  b->Go("next", []() -> awaitable<Result<int>> { co_return 7; });
  ASSERT_TRUE(b->WaitFor(10s));
  EXPECT_EQ(b->ResultOf("next")->Value, 7);
  EXPECT_FALSE(b->ResultOf("boom"));
}

TEST(Once, RunsOnceAcrossThreadsAndResets) {
  once::Once guard;
  std::atomic<int> runs = 0;
  once::Reset(guard);  // never ran: nothing changes
  EXPECT_FALSE(once::Done(guard));

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { guard.Do([&] { ++runs; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once::Done(guard));

  once::Reset(guard);
  EXPECT_FALSE(once::Done(guard));
  guard.Do([&] { ++runs; });
  guard.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);

  once::Once failing;
  EXPECT_THROW(failing.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(once::Done(failing));  // a failed run counts as done
  failing.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Once, OnceFuncAndOnceValue) {
  auto held = std::make_shared<int>(0);
  auto f = once::OnceFunc([held] { ++*held; });
  f();
  f();
  EXPECT_EQ(*held, 1);
  // f is still in scope, so a count of 1 means its captured copy is gone.
  EXPECT_EQ(held.use_count(), 1);  // the function was dropped after its run

  int computed = 0;
  auto v = once::OnceValue<std::string>([&] { return std::to_string(++computed); });
  EXPECT_EQ(v(), "1");
  EXPECT_EQ(v(), "1");
  EXPECT_EQ(computed, 1);

  struct Case {
    std::function<void()> call;
  } failing[] = {
      {once::OnceFunc([] { throw std::runtime_error("bad pool"); })},
      {[g = once::OnceValue<int>([]() -> int { throw std::runtime_error("bad pool"); })] { g(); }},
  };
  for (auto& c : failing) {
    // Unlike Do on a failed guard, which returns quietly, the second call must throw too.
    for (int i = 0; i < 2; ++i) {  // the first failure repeats on every call
      try {
        c.call();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad pool");
      }
    }
  }
}

}  // namespace
}  // namespace krav
