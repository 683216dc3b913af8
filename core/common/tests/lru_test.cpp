#include "common/lru/lru.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace krav::lru {
namespace {

using std::chrono::seconds;

// A wall clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<int64_t> t = std::make_shared<int64_t>(1'700'000'000);
  Option opt() const {
    return WithClock([t = t] { return WallClock::time_point(seconds(*t)); });
  }
  void advance(int64_t s) { *t += s; }
  WallClock::time_point at(int64_t offset) const { return WallClock::time_point(seconds(*t + offset)); }
};

using Evicted = std::vector<std::pair<std::string, int>>;

auto Recorder(std::shared_ptr<Evicted> out) {
  return WithEvict([out](const std::string& k, const int& v) { out->emplace_back(k, v); });
}

TEST(LruCache, SizeLimitRemovesLeastRecentlyUsed) {
  auto ev = std::make_shared<Evicted>();
  LruCache<std::string, int> c(WithSize(2), Recorder(ev));
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  c.Set("c", 3);
  EXPECT_EQ(*ev, (Evicted{{"b", 2}}));
  EXPECT_TRUE(c.Exist("a"));
  EXPECT_TRUE(c.Exist("c"));
  EXPECT_EQ(c.Get("b"), std::make_pair(0, false));

  // Replacing a key in a full cache removes nothing and makes it the newest.
  c.Set("a", 10);
  EXPECT_EQ(ev->size(), 1u);
  c.Set("d", 4);
  EXPECT_EQ(ev->back(), std::make_pair(std::string("c"), 3));
  EXPECT_EQ(c.Get("a"), std::make_pair(10, true));
}

TEST(LruCache, AgeExpiresFromTheLastSecond) {
  struct Case {
    const char* name;
    bool stale;
    int64_t after;
    bool found;
  };
  const Case cases[] = {
      {"before expiry", false, 9, true},
      {"at expiry", false, 10, false},
      {"long after", false, 1000, false},
      {"stale at expiry", true, 10, true},
      {"stale long after", true, 1000, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clk;
    auto ev = std::make_shared<Evicted>();
    LruCache<std::string, int> c(WithAge(10), WithStale(tc.stale), clk.opt(), Recorder(ev));
    const auto expiry = clk.at(10);
    c.Set("k", 7);
    clk.advance(tc.after);
    EXPECT_TRUE(c.Exist("k"));  // nothing removed it yet
    auto [v, exp, found] = c.GetWithExpire("k");
    EXPECT_EQ(found, tc.found);
    EXPECT_EQ(v, tc.found ? 7 : 0);
    EXPECT_EQ(exp, tc.found ? expiry : WallClock::time_point{});
    EXPECT_EQ(c.Exist("k"), tc.found);
    EXPECT_EQ(*ev, (tc.found ? Evicted{} : Evicted{{"k", 7}}));
  }
}

TEST(LruCache, UpdateAgeOnGetRenewsExpiry) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale);
    FakeClock clk;
    LruCache<int, int> c(WithAge(10), WithUpdateAgeOnGet(), WithStale(stale), clk.opt());
    c.SetWithExpire(1, 1, clk.at(3));  // a lookup replaces a given expiry too
    clk.advance(2);
    EXPECT_TRUE(c.Get(1).second);
    clk.advance(9);  // 11 s after the store, 9 s after the lookup
    auto [v, exp, found] = c.GetWithExpire(1);
    EXPECT_TRUE(found);
    EXPECT_EQ(exp, clk.at(10));
  }
}

TEST(LruCache, WithoutAgeExpiryIsStoredNotEnforced) {
  FakeClock clk;
  LruCache<int, int> c(WithSize(4), clk.opt());
  c.SetWithExpire(1, 5, clk.at(-100));
  EXPECT_EQ(c.Get(1), std::make_pair(5, true));
  auto [v, exp, found] = c.GetWithExpire(1);
  EXPECT_TRUE(found);
  EXPECT_EQ(exp, clk.at(-100));
  c.Set(2, 6);  // Set without an age stores the epoch
  EXPECT_EQ(std::get<1>(c.GetWithExpire(2)), WallClock::time_point{});
}

TEST(LruCache, PurgeStopsAtTheFirstLiveEntry) {
  FakeClock clk;
  auto ev = std::make_shared<Evicted>();
  LruCache<std::string, int> c(WithAge(10), clk.opt(), Recorder(ev));
  c.Set("front", 1);                        // expires at +10
  c.SetWithExpire("behind", 2, clk.at(1));  // expires at +1, behind a live entry
  clk.advance(5);
  c.Set("new", 3);  // expires at +15
  EXPECT_TRUE(c.Exist("behind"));
  EXPECT_TRUE(ev->empty());
  EXPECT_EQ(c.Get("behind"), std::make_pair(0, false));
  EXPECT_EQ(*ev, (Evicted{{"behind", 2}}));

  clk.advance(5);  // +10: the front has expired, "new" has not
  c.Set("x", 4);
  EXPECT_EQ(*ev, (Evicted{{"behind", 2}, {"front", 1}}));
  EXPECT_TRUE(c.Exist("new"));
}

TEST(LruCache, Compute) {
  FakeClock clk;
  auto ev = std::make_shared<Evicted>();
  LruCache<std::string, int> c(WithSize(128), WithAge(600), clk.opt(), Recorder(ev));
  // The skip-list use: count failures, saturating at 6.
  auto failed = [](const int& old, bool loaded) { return std::make_pair(std::min(old + 1, 6), false); };
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(c.Compute("dst", failed), std::make_pair(std::min(i, 6), true));

  // An expired entry is removed first; the function sees (empty, false).
  clk.advance(600);
  std::vector<std::pair<int, bool>> seen;
  auto spy = [&seen](const int& old, bool loaded) {
    seen.emplace_back(old, loaded);
    return std::make_pair(1, false);
  };
  EXPECT_EQ(c.Compute("dst", spy), std::make_pair(1, true));
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{0, false}}));
  EXPECT_EQ(*ev, (Evicted{{"dst", 6}}));

  auto drop = [](const int&, bool) { return std::make_pair(99, true); };
  EXPECT_EQ(c.Compute("absent", drop), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("absent"));
  EXPECT_EQ(ev->size(), 1u);
  EXPECT_EQ(c.Compute("dst", drop), std::make_pair(0, false));
  EXPECT_EQ(ev->back(), std::make_pair(std::string("dst"), 1));
}

TEST(LruCache, GetOrStoreCallsConstructorOnMissOnly) {
  LruCache<int, std::shared_ptr<std::string>> c(WithUpdateAgeOnGet(), WithAge(10));
  int made = 0;
  auto make = [&made] {
    ++made;
    return std::make_shared<std::string>("fragments");
  };
  auto [first, loaded1] = c.GetOrStore(7, make);
  auto [second, loaded2] = c.GetOrStore(7, make);
  EXPECT_FALSE(loaded1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first.get(), second.get());  // the same record, not a copy
}

TEST(LruCache, CloneToCopiesEntriesInRecencyOrder) {
  auto ev = std::make_shared<Evicted>();
  LruCache<std::string, int> src(WithSize(10));
  for (int i = 0; i < 4; ++i) src.Set(std::to_string(i), i);
  src.Get("0");  // order now 1, 2, 3, 0
  LruCache<std::string, int> dst(WithSize(2), Recorder(ev));
  dst.Set("old", 9);
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist("old"));
  EXPECT_TRUE(ev->empty());  // dropped without callback
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(dst.Exist(std::to_string(i)));  // over its size
  dst.Set("new", 5);
  EXPECT_EQ(*ev, (Evicted{{"1", 1}}));  // one entry only, the least recently used
  EXPECT_TRUE(dst.Exist("2"));
  src.CloneTo(src);  // a no-op, not a deadlock
  EXPECT_TRUE(src.Exist("0"));
}

TEST(LruCache, ClearAndDeleteCallbacks) {
  auto ev = std::make_shared<Evicted>();
  LruCache<std::string, int> c(WithSize(2), Recorder(ev));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Delete("a");
  c.Delete("missing");
  EXPECT_EQ(*ev, (Evicted{{"a", 1}}));
  c.Clear();
  EXPECT_EQ(ev->size(), 1u);
  EXPECT_FALSE(c.Exist("b"));
  for (const char* k : {"x", "y", "z"}) c.Set(k, 0);  // the size option stays
  EXPECT_EQ(ev->back().first, "x");
}

TEST(LruCache, CallbackUsingTheCacheThrowsInsteadOfDeadlocking) {
  LruCache<int, int>* self = nullptr;
  LruCache<int, int> c(WithSize(1), WithEvict([&self](const int& k, const int&) { self->Get(k); }));
  self = &c;
  c.Set(1, 1);
  EXPECT_THROW(c.Set(2, 2), ReentryError);
  EXPECT_TRUE(c.Exist(2));  // still consistent and usable
  EXPECT_THROW(c.GetOrStore(3, [&c] { return c.Get(1).first; }), ReentryError);
}

TEST(LruCache, HugeAgesSaturate) {
  FakeClock clk;
  LruCache<int, int> c(WithAge(std::numeric_limits<int64_t>::max()), clk.opt());
  c.Set(1, 1);
  clk.advance(1'000'000);
  auto [v, exp, found] = c.GetWithExpire(1);
  EXPECT_TRUE(found);
  EXPECT_EQ(exp, WallClock::time_point::max());
  c.SetWithExpire(2, 2, WallClock::time_point::min());
  EXPECT_FALSE(c.Get(2).second);
}

}  // namespace
}  // namespace krav::lru
