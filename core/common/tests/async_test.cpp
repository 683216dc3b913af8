// The waits of common/async.hpp under cancellation: a semaphore waiter whose
// context ends or whose task is cancelled stops and holds nothing, and
// WithContext gives a cancelled operation's unwinding back as a result.
#include "common/async.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace krav {
namespace {

using namespace std::chrono_literals;

awaitable<Result<int>> TakePermit(std::shared_ptr<AsyncSemaphore> sem) {
  Status got = co_await sem->Acquire();
  if (!got.ok()) co_return got.error();
  co_return 1;
}

awaitable<Status> TakePermitWith(std::shared_ptr<AsyncSemaphore> sem, ContextPtr ctx) {
  co_return co_await sem->Acquire(ctx);
}

// Each row ends a waiter's wait another way; the waiter gets the reason and
// no permit, so the one permit released afterwards stays available.
TEST(AsyncSemaphore, AnEndedWaiterStopsHoldingNothing) {
  struct Row {
    std::string name;
    std::function<std::future<Status>(std::shared_ptr<AsyncSemaphore>)> wait;
    const Error* want;
  };
  const Row rows[] = {
      {"context canceled",
       [](std::shared_ptr<AsyncSemaphore> sem) {
         auto [ctx, cancel] = Context::WithCancel(Context::Background());
         auto f = testsupport::Start(TakePermitWith(sem, ctx));
         EXPECT_TRUE(testsupport::Eventually([&] { return sem->Waiters() == 1; }));
         cancel(Error());
         return f;
       },
       &ErrCanceled()},
      {"deadline passed",
       [](std::shared_ptr<AsyncSemaphore> sem) {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
         return testsupport::Start(TakePermitWith(sem, ctx));
       },
       &ErrDeadline()},
      {"context ended before",
       [](std::shared_ptr<AsyncSemaphore> sem) {
         auto [ctx, cancel] = Context::WithCancel(Context::Background());
         cancel(Error());
         return testsupport::Start(TakePermitWith(sem, ctx));
       },
       &ErrCanceled()},
      {"task cancelled",
       [](std::shared_ptr<AsyncSemaphore> sem) {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
         auto op = WithContext(ctx, TakePermit(sem));
         auto inner = testsupport::Start(std::move(op));
         return std::async(std::launch::async, [inner = std::move(inner)]() mutable -> Status {
           auto r = testsupport::Get(inner, 5s);
           return r.ok() ? Status() : Status(r.error());
         });
       },
       &ErrDeadline()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sem = std::make_shared<AsyncSemaphore>(0);
    auto f = row.wait(sem);
    Status got = testsupport::Get(f, 5s);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(*row.want)) << got.error().Message();
    sem->Release();
    EXPECT_EQ(sem->Available(), 1u) << "the ended waiter took the permit";
  }
}

// A waiter that is not cancelled still gets the permit; two waiters, one
// cancelled, leave the released permit to the other.
TEST(AsyncSemaphore, ALiveWaiterGetsThePermit) {
  auto sem = std::make_shared<AsyncSemaphore>(0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto gone = testsupport::Start(TakePermitWith(sem, ctx));
  ASSERT_TRUE(testsupport::Eventually([&] { return sem->Waiters() == 1; }));
  auto live = testsupport::Start(TakePermitWith(sem, Context::Background()));
  ASSERT_TRUE(testsupport::Eventually([&] { return sem->Waiters() == 2; }));
  cancel(Error());
  EXPECT_FALSE(testsupport::Get(gone, 5s).ok());
  sem->Release();
  EXPECT_TRUE(testsupport::Get(live, 5s).ok());
  EXPECT_EQ(sem->Available(), 0u);
}

// A context's end racing a Release on another thread: the waiter either gets
// the permit or leaves it for the next one, never both nor neither.
TEST(AsyncSemaphoreStress, AnEndRacingAReleaseLosesNoPermit) {
  for (int i = 0; i < 200; ++i) {
    auto sem = std::make_shared<AsyncSemaphore>(0);
    auto made = Context::WithCancel(Context::Background());
    CancelFunc cancel = made.second;
    auto f = testsupport::Start(TakePermitWith(sem, made.first));
    ASSERT_TRUE(testsupport::Eventually([&] { return sem->Waiters() == 1; }));
    std::thread ender([&cancel] { cancel(Error()); });
    sem->Release();
    ender.join();
    Status got = testsupport::Get(f, 5s);
    ASSERT_EQ(sem->Available(), got.ok() ? 0u : 1u) << "round " << i;
  }
}

awaitable<Result<int>> SleepThenAwait() {
  co_await Sleep(30s);  // returns early when cancelled
  // The next co_await of a cancelled task throws operation_aborted.
  co_await Sleep(1ms);
  co_return 1;
}

awaitable<Result<int>> NestedShortContext() {
  auto [inner, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  co_return co_await WithContext(inner, SleepThenAwait());
}

// A cancelled operation that unwinds by asio's operation_aborted, directly or
// from a WithContext nested inside it whose own context ended, comes back as
// a result; the outer caller's context never ended.
TEST(WithContext, ACancelledOperationsUnwindingIsAResult) {
  struct Row {
    std::string name;
    std::function<awaitable<Result<int>>()> run;
  };
  const Row rows[] = {
      {"own context ended",
       [] {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
         return WithContext(ctx, SleepThenAwait());
       }},
      {"inner context ended", [] { return WithContext(Context::Background(), NestedShortContext()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = Clock::now();
    Result<int> r = 0;
    EXPECT_NO_THROW(r = RunSync(row.run()));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrDeadline())) << r.error().Message();
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

}  // namespace
}  // namespace krav
