/*
 * Tests two ways to share one computation. Group lets coroutines that ask for the same key wait
 * for a single run, and Single keeps one result for a period and is called from ordinary threads.
 * The Group tests start coroutines through RunFor and use the semaphores of a Rig to hold the work
 * back until the callers have joined. Work returns a krav::Result, while callers receive the
 * Result of this namespace with Val, Err and Shared.
 */
#include "common/singleflight/singleflight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace krav::singleflight {
namespace {

using namespace std::chrono_literals;

// Runs task on ex and waits at most ten seconds for it.
template <class T>
std::optional<T> RunFor(awaitable<T> task, Executor ex = runtime::NewStrand()) {
  // Shared with the completion handler, because the task may still finish after the wait below has
  // given up and this function has returned.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex, std::move(task), [p](std::exception_ptr ep, T v) {
    if (ep)
      p->set_exception(ep);
    else
      p->set_value(std::move(v));
  });
  // A task that hangs gives nullopt, so the test fails on its ASSERT and does not block the whole
  // run.
  if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Puts the rest of the coroutine at the back of its executor's queue. The loops that wait for a
// counter need this, since without it they would keep the strand and the callers could never run.
awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Shared by the callers and the work of one test.
struct Rig {
  Group<int> g;
  AsyncSemaphore gate{0};  // the work waits here until the test opens it
  // Released once by each caller after its result is stored.
  AsyncSemaphore done{0};
  std::atomic<int> runs{0}, entered{0};
  std::vector<Result<int>> results;  // written on the test's strand only
  explicit Rig(bool store = false) : g(store) {}
};

enum class Outcome { Value, Error, ThrowStd, ThrowError, ThrowInt };

// The frame holds its own reference to rig, but err is a bare pointer, so the error has to outlive
// the run. It is needed only for the two outcomes that use it.
awaitable<krav::Result<int>> Work(std::shared_ptr<Rig> rig, Outcome how, const Error* err) {
  // Counted before the gate, so runs is the number of runs started, including any that still wait.
  ++rig->runs;
  co_await rig->gate.Acquire();
  switch (how) {
    case Outcome::Value: co_return 42;
    case Outcome::Error: co_return *err;
    case Outcome::ThrowStd: throw std::runtime_error("boom");
    case Outcome::ThrowError: throw *err;
    case Outcome::ThrowInt: throw 7;
  }
  co_return 0;
}

Group<int>::Func MakeWork(std::shared_ptr<Rig> rig, Outcome how, const Error* err = nullptr) {
  // This lambda is no coroutine itself. It copies its captures into the parameters of Work, so the
  // run does not depend on the function object once the call has returned.
  return [rig, how, err] { return Work(rig, how, err); };
}

awaitable<void> Caller(std::shared_ptr<Rig> rig, std::string key, Group<int>::Func fn) {
  // Nothing suspends between this count and Do. On a shared strand, others see the new count only
  // after Do has run up to its first suspension, which is what makes the count usable as a sign of
  // having joined.
  ++rig->entered;
  auto r = co_await rig->g.Do(std::move(key), std::move(fn));
  // The result has to be stored before done is released, because the waiter reads results
  // afterwards.
  rig->results.push_back(r);
  rig->done.Release();
}

// n callers of one key on one strand; the work is let go once all joined.
awaitable<bool> Crowd(std::shared_ptr<Rig> rig, int n, Group<int>::Func fn) {
  auto ex = co_await asio::this_coro::executor;
  // The callers run on this coroutine's own strand, so results needs no lock.
  for (int i = 0; i < n; ++i) SpawnOn(ex, Caller(rig, "key", fn));
  while (rig->entered < n) co_await Yield();
  // One permit is enough for one run. If a second run had started, it would stay at the gate, its
  // callers would not finish and RunFor would time out.
  rig->gate.Release();
  for (int i = 0; i < n; ++i) co_await rig->done.Acquire();
  co_return true;
}

TEST(Group, ConcurrentCallersShareOneRun) {
  const Error failure = errorf("fetch failed");
  struct Case {
    const char* name;
    Outcome how;
    int n;
  };
  const Case cases[] = {
      {"alone", Outcome::Value, 1},
      {"fifty, value", Outcome::Value, 50},
      {"fifty, error", Outcome::Error, 50},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rig = std::make_shared<Rig>();
    ASSERT_TRUE(RunFor(Crowd(rig, tc.n, MakeWork(rig, tc.how, &failure))));
    EXPECT_EQ(rig->runs, 1);
    ASSERT_EQ(rig->results.size(), static_cast<size_t>(tc.n));
    for (const auto& r : rig->results) {
      // Shared is set for all callers of a run that had more than one, including the caller that
      // started it.
      EXPECT_EQ(r.Shared, tc.n > 1);
      if (tc.how == Outcome::Value) {
        EXPECT_EQ(r.Val, 42);
        EXPECT_FALSE(r.Err);
      } else {
        EXPECT_EQ(r.Err, failure);
      }
    }
  }
}

// An exception in the work becomes an error whose text starts with the exception's own message, a
// blank line and, for known types, the type name. A thrown krav::Error can be recovered with
// UnwrapPanic, while other exceptions give an empty Error there.
TEST(Group, ExceptionInTheCallReachesEveryCallerAsAnError) {
  const Error thrown = errorf("bad record");
  struct Case {
    const char* name;
    Outcome how;
    std::string prefix;
    bool unwraps;
  };
  const Case cases[] = {
      {"std exception", Outcome::ThrowStd, "boom\n\nstd::runtime_error thrown in", false},
      {"thrown Error", Outcome::ThrowError, "bad record\n\nkrav::Error thrown in", true},
      {"other value", Outcome::ThrowInt, "unknown exception\n\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rig = std::make_shared<Rig>();
    ASSERT_TRUE(RunFor(Crowd(rig, 10, MakeWork(rig, tc.how, &thrown))));
    EXPECT_EQ(rig->runs, 1);
    ASSERT_EQ(rig->results.size(), 10u);
    for (const auto& r : rig->results) {
      EXPECT_TRUE(IsPanicError(r.Err));
      // The callers get the same error, not one built separately for each.
      EXPECT_EQ(r.Err, rig->results[0].Err);
      EXPECT_EQ(r.Err.Message().rfind(tc.prefix, 0), 0u) << r.Err.Message();
      EXPECT_EQ(UnwrapPanic(r.Err), tc.unwraps ? thrown : Error());
      EXPECT_TRUE(r.Shared);
    }
    // The key is free again.
    rig->gate.Release();
    auto again = RunFor(rig->g.Do("key", MakeWork(rig, Outcome::Value)));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Val, 42);
    EXPECT_FALSE(IsPanicError(errorf("plain")));
  }
}

// With storing on, the second call gets the first result, even though that was an error, and its
// own work does not run. With storing off the work runs again. Forget clears the key, so the third
// call runs in both cases.
TEST(Group, StoreResultKeepsResultsUntilForget) {
  const Error failure = errorf("load failed");
  for (bool store : {false, true}) {
    SCOPED_TRACE(store);
    auto rig = std::make_shared<Rig>(store);
    // Permits are handed out in advance, so no run waits at the gate. At most three of the five
    // are used.
    for (int i = 0; i < 5; ++i) rig->gate.Release();
    auto first = RunFor(rig->g.Do("cn", MakeWork(rig, Outcome::Error, &failure)));
    auto second = RunFor(rig->g.Do("cn", MakeWork(rig, Outcome::Value)));
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->Shared);
    EXPECT_EQ(rig->runs, store ? 1 : 2);
    EXPECT_EQ(second->Err, store ? failure : Error());
    // A result taken from the store counts as shared although the call that produced it had a
    // single caller.
    EXPECT_EQ(second->Shared, store);
    rig->g.Forget("cn");
    auto third = RunFor(rig->g.Do("cn", MakeWork(rig, Outcome::Value)));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Val, 42);
    EXPECT_EQ(rig->runs, store ? 2 : 3);
  }
}

// One caller joins the first call, then the key is detached (Forget or Reset)
// and two more callers share a second call.
awaitable<bool> Detach(std::shared_ptr<Rig> rig, bool reset) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 2; ++i) SpawnOn(ex, Caller(rig, "key", MakeWork(rig, Outcome::Value)));
  while (rig->entered < 2) co_await Yield();
  if (reset)
    rig->g.Reset();
  else
    rig->g.Forget("key");
  // The key was detached while its first run was still at the gate, so these callers start a
  // second run and do not join the first.
  for (int i = 0; i < 2; ++i) SpawnOn(ex, Caller(rig, "key", MakeWork(rig, Outcome::Value)));
  while (rig->entered < 4) co_await Yield();
  rig->gate.Release();  // the first call finishes; the second must stay
  for (int i = 0; i < 2; ++i) co_await rig->done.Acquire();
  // Joins the second run after the first one has ended. If a finished detached run removed the
  // key, this caller would start a third run and the count of two in the test would fail.
  SpawnOn(ex, Caller(rig, "key", MakeWork(rig, Outcome::Value)));
  while (rig->entered < 5) co_await Yield();
  rig->gate.Release();
  // Two callers were collected above, and these three share the second run, which makes five
  // results.
  for (int i = 0; i < 3; ++i) co_await rig->done.Acquire();
  co_return true;
}

TEST(Group, ForgetAndResetWhileRunning) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    auto rig = std::make_shared<Rig>();
    ASSERT_TRUE(RunFor(Detach(rig, reset)));
    // One run from before the key was detached and one from after. They had two and three callers,
    // so each result is marked as shared.
    EXPECT_EQ(rig->runs, 2);
    ASSERT_EQ(rig->results.size(), 5u);
    for (const auto& r : rig->results) {
      EXPECT_EQ(r.Val, 42);
      EXPECT_TRUE(r.Shared);
    }
  }
}

// Each key's work waits until the other key's work has started.
awaitable<krav::Result<int>> Meet(std::shared_ptr<std::atomic<int>> started, int v) {
  ++*started;
  // The loop is bounded, so if the keys ran one after the other, the first would return -1 and not
  // hang.
  for (int i = 0; i < 100000 && *started < 2; ++i) co_await Yield();
  co_return *started == 2 ? v : -1;
}

awaitable<void> KeyCaller(std::shared_ptr<Group<int>> g, std::shared_ptr<std::atomic<int>> started,
                          std::shared_ptr<AsyncSemaphore> sem, std::shared_ptr<std::vector<int>> out, int k) {
  // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
  Group<int>::Func work = [started, k] { return Meet(started, k); };
  // The number k serves as key, expected value and index. Each caller writes its own element, so
  // the two need no lock.
  auto r = co_await g->Do(std::to_string(k), std::move(work));
  (*out)[k] = r.Val;
  sem->Release();
}

awaitable<bool> TwoKeys(std::shared_ptr<Group<int>> g, std::shared_ptr<std::vector<int>> out) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto sem = std::make_shared<AsyncSemaphore>(0);
  for (int k = 0; k < 2; ++k) Spawn(KeyCaller(g, started, sem, out, k));
  co_await sem->Acquire();
  co_await sem->Acquire();
  co_return true;
}

TEST(Group, DifferentKeysRunIndependently) {
  auto g = std::make_shared<Group<int>>();
  // -2 marks a slot that was never written, which differs from the -1 of a run that did not meet
  // the other.
  auto out = std::make_shared<std::vector<int>>(2, -2);
  ASSERT_TRUE(RunFor(TwoKeys(g, out)));
  EXPECT_EQ(*out, (std::vector<int>{0, 1}));
}

// DoChan returns its queue at once without suspending, so after the loop all n requests are
// registered and the gate can be opened without counting callers.
awaitable<bool> Chans(std::shared_ptr<Rig> rig, int n, std::shared_ptr<std::vector<Result<int>>> out) {
  std::vector<std::shared_ptr<Chan<int>>> chans;
  for (int i = 0; i < n; ++i) chans.push_back(rig->g.DoChan("q", MakeWork(rig, Outcome::Value)));
  rig->gate.Release();
  for (auto& ch : chans) out->push_back(co_await ch->Receive());
  co_return true;
}

// Each request has a queue of its own, so one receiver cannot take the result of another.
TEST(Group, DoChanDeliversToEveryQueue) {
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    auto rig = std::make_shared<Rig>();
    auto out = std::make_shared<std::vector<Result<int>>>();
    ASSERT_TRUE(RunFor(Chans(rig, n, out)));
    EXPECT_EQ(rig->runs, 1);
    ASSERT_EQ(out->size(), static_cast<size_t>(n));
    for (const auto& r : *out) {
      EXPECT_EQ(r.Val, 42);
      EXPECT_EQ(r.Shared, n > 1);
    }
  }
}

// Receive with a context returns a krav::Result, since the wait itself can fail. Without a context
// it returns the call's result directly.
awaitable<krav::Result<Result<int>>> ReceiveCanceled(std::shared_ptr<Rig> rig) {
  auto ch = rig->g.DoChan("q", MakeWork(rig, Outcome::ThrowStd));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel({});
  // The work is still at the gate and the queue is empty, so only the canceled context can end
  // this wait.
  auto r = co_await ch->Receive(ctx);
  rig->gate.Release();  // the call still finishes and fills the queue
  auto late = co_await ch->Receive();
  EXPECT_TRUE(IsPanicError(late.Err));
  co_return r;
}

TEST(Group, DoChanReceiverLeavesWhenItsContextEnds) {
  auto rig = std::make_shared<Rig>();
  auto r = RunFor(ReceiveCanceled(rig));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().Is(ErrCanceled()));
}

// The group is destroyed while its call still waits at the gate, so the call must not depend on
// the Group object to finish. It uses a group of its own because the one in rig cannot be
// destroyed separately.
TEST(Group, CallsOutliveTheirGroup) {
  auto rig = std::make_shared<Rig>();
  auto g = std::make_unique<Group<int>>();
  auto ch = g->DoChan("k", MakeWork(rig, Outcome::Value));
  g.reset();
  rig->gate.Release();
  auto r = RunFor(ch->Receive());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 42);
}

// A wall clock for the reuse period, moved by hand.
struct FakeTime {
  // Shared with the function from fn, so storing a new value here moves the time seen by a Single
  // that was built earlier.
  std::shared_ptr<std::atomic<int64_t>> s = std::make_shared<std::atomic<int64_t>>(0);
  Single<int>::NowFunc fn() const {
    return [s = s] { return TimePoint(std::chrono::seconds(s->load())); };
  }
};

// The period ends exactly at 20 seconds: the result of time 0 is reused at 19 and rebuilt at 20.
// That second build fails, and its error is served again at 21. The last step stays at 21 and
// builds a third time because of Reset.
TEST(Single, ReusesResultsForThePeriod) {
  FakeTime t;
  Single<int> cell(20s, t.fn());
  int builds = 0;
  auto build = [&builds]() -> krav::Result<int> {
    if (++builds == 2) return errorf("no interfaces");
    return builds;
  };
  struct Step {
    int64_t at;
    bool reset;
    int val;
    bool err, shared;
    int builds;
  };
  const Step steps[] = {
      {0, false, 1, false, false, 1},  {19, false, 1, false, true, 1},
      {20, false, 0, true, false, 2},  // errors are stored too
      {21, false, 0, true, true, 2},   {21, true, 3, false, false, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    t.s->store(s.at);
    if (s.reset) cell.Reset();
    auto r = cell.Do(build);
    EXPECT_EQ(r.Val, s.val);
    EXPECT_EQ(bool(r.Err), s.err);
    EXPECT_EQ(r.Shared, s.shared);
    EXPECT_EQ(builds, s.builds);
  }
}

// Nine threads ask for one value. One builds it, and the other eight wait for it or find it
// stored, since the period is 20 seconds.
TEST(Single, ConcurrentCallersShareOneBuild) {
  Single<int> cell(20s);
  std::promise<void> open;
  auto gate = open.get_future().share();
  std::atomic<int> builds = 0;
  auto build = [&]() -> krav::Result<int> {
    ++builds;
    // Waits for a limited time, so a failure elsewhere cannot leave the building thread blocked
    // for good.
    gate.wait_for(10s);
    return 5;
  };
  std::vector<std::future<Result<int>>> callers;
  callers.push_back(std::async(std::launch::async, [&] { return cell.Do(build); }));
  // Gives the first thread up to 500 ms to enter its build before the others are started.
  for (int i = 0; i < 50 && builds == 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 8; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return cell.Do(build); }));
  open.set_value();
  int shared = 0;
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    EXPECT_EQ(r.Val, 5);
    shared += r.Shared;
  }
  EXPECT_EQ(builds, 1);
  // Unlike in Group, the caller that does the build is not marked as shared, so the sum is 8 and
  // not 9.
  EXPECT_EQ(shared, 8);
}

// Reset is called from inside the build, so Do must not hold a lock that Reset needs while the
// build runs. The caller still gets its 1, but the value is not kept, and the next Do builds
// again.
TEST(Single, ResetDuringBuildKeepsItsResultUnstored) {
  Single<int> cell(20s);
  int builds = 0;
  auto r = cell.Do([&]() -> krav::Result<int> {
    ++builds;
    cell.Reset();
    return 1;
  });
  EXPECT_EQ(r.Val, 1);
  r = cell.Do([&]() -> krav::Result<int> { return ++builds; });
  EXPECT_EQ(r.Val, 2);  // not served from the reset build
  EXPECT_FALSE(r.Shared);
}

TEST(Single, FaultsInTheBuildBecomeErrors) {
  Single<int> cell(20s);
  // The inner call would have to wait for the build it is part of. It gets an error at once, and
  // the outer build turns that into 7 to show it.
  auto nested = cell.Do([&]() -> krav::Result<int> {
    auto inner = cell.Do([]() -> krav::Result<int> { return 1; });
    return inner.Err ? 7 : 0;
  });
  EXPECT_EQ(nested.Val, 7);  // the nested Do got an error, not a deadlock

  // Results and errors are both kept for the period, so without Reset the next Do would return the
  // stored 7 and not run its function.
  cell.Reset();
  auto thrown = cell.Do([]() -> krav::Result<int> { throw std::runtime_error("ifaddrs"); });
  EXPECT_TRUE(IsPanicError(thrown.Err));
  EXPECT_EQ(thrown.Err.Message().rfind("ifaddrs\n\n", 0), 0u);
  cell.Reset();
  // A missing build function is reported in the same way as an exception thrown by one.
  EXPECT_TRUE(IsPanicError(cell.Do(nullptr).Err));
}

}  // namespace
}  // namespace krav::singleflight
