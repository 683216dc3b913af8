/*
 * Tests a pool that hands out idle items before it asks its factory for new ones, and passes items
 * it drops to an evict callback. The factory of the fixture counts from 100 while the tests put in
 * small numbers, so a value shows where it came from. Time is moved by hand through a shared clock
 * value.
 */
#include "common/pool/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace krav::pool {
namespace {

using namespace std::chrono_literals;

// A factory that numbers its items from 100 and a record of evictions.
struct Fixture {
  // The callbacks copy these pointers, so they share state with the test without depending on the
  // fixture object itself.
  std::shared_ptr<int> next = std::make_shared<int>(100);
  std::shared_ptr<std::vector<int>> evicted = std::make_shared<std::vector<int>>();
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + 1h);

  Factory<int> factory() const {
    return [next = next](ContextPtr) -> awaitable<Result<int>> { co_return (*next)++; };
  }
  auto evict() const {
    return WithEvict([ev = evicted](int v) { ev->push_back(v); });
  }
  // Reads through the pointer at each call, so moving *now after New also moves the pool's time.
  ClockOption clock() const {
    return WithClock([n = now] { return *n; });
  }
};

// An entry is dropped when its age is above the limit, not when it reaches it. 15,000.999 ms
// counts as 15,000 and is reused; at 15,001 the item is evicted and the factory supplies 100.
TEST(Pool, AgeLimitIsInclusive) {
  struct Case {
    std::chrono::microseconds age;
    bool reused;
  };
  // Ages count in whole milliseconds, rounded toward zero.
  for (auto c : std::vector<Case>{{15000ms, true}, {15000ms + 999us, true}, {15001ms, false}, {0ms, true}}) {
    Fixture f;
    auto p = New<int>(f.factory(), WithAge(15000), f.evict(), f.clock());
    p.Put(1);
    *f.now += c.age;
    auto r = RunSync(p.Get());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.reused ? 1 : 100) << c.age.count();
    EXPECT_EQ(f.evicted->size(), c.reused ? 0u : 1u);
  }
}

// Idle items are handed out oldest first. Get meets 1, evicts it as too old and goes on to 2
// without calling the factory.
TEST(Pool, OldEntriesAreSkippedForTheNextIdleOne) {
  Fixture f;
  auto p = New<int>(f.factory(), WithAge(15000), f.evict(), f.clock());
  p.Put(1);
  *f.now += 10000ms;
  p.Put(2);
  *f.now += 5001ms;  // 1 is 15,001 ms old, 2 is 5,001 ms old
  auto r = RunSync(p.Get());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(*f.evicted, std::vector<int>{1});
  EXPECT_EQ(p.Idle(), 0u);
}

// With ten items idle, the eleventh Put evicts the item being put, 10, and leaves the older ones
// in place.
TEST(Pool, FullQueueEvictsThePutItem) {
  Fixture f;
  auto p = New<int>(f.factory(), WithSize(10), f.evict());
  for (int i = 0; i < 11; ++i) p.Put(i);
  EXPECT_EQ(p.Idle(), 10u);
  EXPECT_EQ(*f.evicted, std::vector<int>{10});
  // Without evict the item is just dropped; size 0 keeps nothing.
  auto q = New<int>(f.factory(), WithSize(0));
  q.Put(5);
  EXPECT_EQ(q.Idle(), 0u);
}

TEST(Pool, FactoryGetsTheContextAndItsErrorPassesThrough) {
  const Error refused = Error::New("dial refused");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ContextPtr seen;
  auto p = New<int>([&](ContextPtr c) -> awaitable<Result<int>> {
    seen = c;
    co_return refused;
  });
  auto r = RunSync(p.GetContext(ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(seen, ctx);
  EXPECT_EQ(p.Idle(), 0u);
  cancel({});
}

// Copies of a pool share one state, and its idle items are evicted when the last holder goes. An
// unfinished Get is a holder too.
TEST(Pool, LastHandleEvictsIdleItems) {
  Fixture f;
  {
    auto p = New<int>(f.factory(), f.evict());
    auto copy = p;
    p.Put(1);
    p.Put(2);
    copy.Put(3);
    p = Pool<int>(f.factory());  // one holder left
    EXPECT_TRUE(f.evicted->empty());
    auto pending = copy.Get();  // a pending call keeps the pool alive
    copy = Pool<int>(f.factory());
    EXPECT_TRUE(f.evicted->empty());
    auto r = RunSync(std::move(pending));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);
  }
  // Item 1 was handed to the pending call, so only 2 and 3 are left to evict, in queue order.
  EXPECT_EQ(*f.evicted, (std::vector<int>{2, 3}));
}

// Mostly a compile-time check: a unique_ptr can pass through the factory, Put and Get only if none
// of them copies the item.
TEST(Pool, MoveOnlyItems) {
  auto p = New<std::unique_ptr<int>>(
      [](ContextPtr) -> awaitable<Result<std::unique_ptr<int>>> { co_return std::make_unique<int>(7); });
  auto r = RunSync(p.Get());
  ASSERT_TRUE(r.ok());
  p.Put(std::move(*r));
  auto again = RunSync(p.Get());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, 7);
}

}  // namespace
}  // namespace krav::pool
