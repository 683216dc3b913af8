/*
 * Tests the concurrent hash map at three levels: its public results, the layout of its tables, and
 * its behaviour under many threads. MapInspector reads the internals, and a map with an identity
 * hash lets the tests choose bucket and tag by hand, so that growing, shrinking and overflow
 * happen at known sizes. Replaced entries and tables are released through epochs, so code that
 * follows raw table pointers pins the epoch first. The stress tests derive each value from its
 * key, which lets a reader verify what it sees without knowing who wrote it.
 */
#include "common/xsync/map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace krav::xsync {

// White-box views of a map's tables for the tests.
struct MapInspector {
  // The caller must hold an epoch::Guard for as long as it uses the pointer, since a resize or
  // Clear can replace the table and retire the old one. The helpers below take the pin themselves.
  template <class M>
  static auto* Table(M& m) {
    return m.loadTable();
  }
  template <class M>
  static size_t Buckets(M& m) {
    epoch::Guard pin;
    return Table(m)->bucketsLen;
  }
  template <class M>
  static size_t Stripes(M& m) {
    epoch::Guard pin;
    return Table(m)->sizeLen;
  }
  template <class M>
  static uint64_t SeedOf(M& m) {
    epoch::Guard pin;
    return Table(m)->seed.s;
  }
  // The counters and resize words are atomics inside the map itself, not in a table, so reading
  // them needs no pin.
  template <class M>
  static int64_t Growths(M& m) { return m.totalGrowths.load(); }
  template <class M>
  static int64_t Shrinks(M& m) { return m.totalShrinks.load(); }
  template <class M>
  static int64_t ResizeIdx(M& m) { return m.resizeIdx.load(); }
  template <class M>
  static uint64_t ResizeCtl(M& m) { return m.resizeCtl.load(); }

  // Buckets in chain i.
  template <class M>
  static size_t ChainLength(M& m, size_t i) {
    epoch::Guard pin;
    size_t n = 0;
    // The root bucket is counted too, so a chain without overflow has length 1.
    for (auto* b = &Table(m)->buckets[i]; b; b = b->next.load()) ++n;
    return n;
  }

  // The defaults mean "not found": root is SIZE_MAX and slot is -1.
  struct Place {
    size_t root = SIZE_MAX;
    size_t depth = 0;  // position in the chain
    int slot = -1;
  };
  template <class M, class K>
  static Place Where(M& m, const K& key) {
    epoch::Guard pin;
    auto* t = Table(m);
    // Searches the whole table instead of following the hash, so it reports where an entry really
    // lies, even if that is the wrong chain. Each bucket has five slots.
    for (size_t i = 0; i < t->bucketsLen; ++i) {
      size_t depth = 0;
      for (auto* b = &t->buckets[i]; b; b = b->next.load(), ++depth)
        for (int s = 0; s < 5; ++s)
          if (auto* e = b->entries[s].load(); e && e->key == key) return {i, depth, s};
    }
    return {};
  }

  // A tag without an entry behind it in a free slot of root bucket i.
  template <class M>
  static void SetStaleTag(M& m, size_t i, int slot, uint8_t tag) {
    epoch::Guard pin;
    auto& b = Table(m)->buckets[i];
    // The tag of slot n is byte n of meta. The byte is ORed in, so it must be zero beforehand, and
    // the separate load and store allow no concurrent writer.
    b.meta.store(b.meta.load() | (uint64_t(tag) << (8 * slot)));
  }

  template <class M>
  static void Resize(M& m, int hint) {
    epoch::Guard pin;
    // The hint comes in as an int so that a test can pass a value outside the known ones.
    m.resize(Table(m), static_cast<mapResizeHint>(hint));
  }

  // A shrink request whose pre-check sees an empty table of `buckets`
  // buckets while the current table is what it is.
  template <class M>
  static void ShrinkWithStaleView(M& m, size_t buckets) {
    epoch::Guard pin;
    // This table is never installed in the map, so no other thread can hold it and it is freed
    // directly instead of being retired.
    auto* stale = M::newTable(buckets, Table(m)->seed);
    m.resize(stale, resizeShrink);
    M::freeTable(stale, false);
  }
};

namespace {

using I = MapInspector;

// Places keys by hand: bits 7 and up pick the bucket, the low 7 bits the tag.
struct IdentityHash {
  // Ignoring the seed keeps placement predictable even after Clear has picked a new one.
  uint64_t operator()(uint64_t key, uint64_t) const noexcept { return key; }
};
using PlacedMap = Map<uint64_t, int, IdentityHash>;

// The bucket number wraps at the table size. Placed(32, 5) lands in bucket 0 of a 32-bucket table
// and in bucket 32 of a 64-bucket one. tagLow must stay below 128, or it would spill into the
// bucket bits.
constexpr uint64_t Placed(uint64_t bucket, uint64_t tagLow) { return (bucket << 7) | tagLow; }

TEST(Map, FirstOperationSetsUpAnEmptyTable) {
  Map<std::string, int> a, b, c;
  EXPECT_EQ(a.Load("x"), std::make_pair(0, false));
  EXPECT_EQ(b.LoadAndDelete("x"), std::make_pair(0, false));
  EXPECT_EQ(c.Size(), 0);
  // Each map has seen a different first call, and each must now have a table of the default shape
  // with a non-zero seed.
  for (auto* m : {&a, &b, &c}) {
    EXPECT_EQ(I::Buckets(*m), 32u);
    EXPECT_EQ(I::Stripes(*m), 8u);
    EXPECT_NE(I::SeedOf(*m), 0u);
  }
}

TEST(Map, BasicOperations) {
  Map<std::string, int> m;
  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  m.Store("a", 3);  // a present key: new value, same size
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.Load(std::string_view("a")), std::make_pair(3, true));
  EXPECT_EQ(m.Load("a"), std::make_pair(3, true));
  m.Store("b", 4);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(3, true));
  EXPECT_EQ(m.Size(), 1);
  // Deleting an absent key gives a zero value and false, and must not lower the size.
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(0, false));
  EXPECT_EQ(m.Size(), 1);

  // monostate carries no data, so the bool alone tells whether the port is in the set.
  Map<uint16_t, std::monostate> set;  // a set of ports
  set.Store(443, {});
  EXPECT_TRUE(set.Load(443).second);
  EXPECT_FALSE(set.Load(80).second);
  EXPECT_TRUE(set.LoadAndDelete(443).second);
  EXPECT_FALSE(set.Load(443).second);
}

TEST(Map, LoadOrStoreFnCallsOnlyForAbsentKeys) {
  Map<uint32_t, std::string> m;
  int calls = 0;
  auto make = [&] { ++calls; return std::string("v"); };
  EXPECT_EQ(m.LoadOrStoreFn(7, make), std::make_pair(std::string("v"), false));
  EXPECT_EQ(m.LoadOrStoreFn(7, make), std::make_pair(std::string("v"), true));
  EXPECT_EQ(calls, 1);
}

TEST(Map, DoComputeVerdicts) {
  Map<int, int> m;
  // Builds a callback that ignores the old entry and returns a fixed value and verdict.
  auto set = [](int v, ComputeOp op) {
    return [=](const int&, bool) { return std::pair<int, ComputeOp>(v, op); };
  };
  // Keep on an absent key inserts nothing: the offered 5 is discarded. With the last argument
  // true, the bool tells whether the key is present after the call.
  EXPECT_EQ(m.doCompute(1, set(5, ComputeKeep), preCheckNone, true), std::make_pair(0, false));
  EXPECT_EQ(m.doCompute(1, set(5, ComputeStore), preCheckNone, true), std::make_pair(5, true));
  // With the last argument false, the pair describes the entry before the call: it is 5, although
  // the verdict stores 6.
  EXPECT_EQ(m.doCompute(1, set(6, ComputeStore), preCheckNone, false), std::make_pair(5, true));
  EXPECT_EQ(m.doCompute(1, set(7, ComputeStore), preCheckNone, true), std::make_pair(7, true));
  EXPECT_EQ(m.doCompute(1, set(9, ComputeKeep), preCheckNone, true), std::make_pair(7, true));
  // A delete in this mode hands back the removed value, but with false because the key is now
  // gone. The delete of key 2 further down passes false for the last argument and gets (8, true).
  EXPECT_EQ(m.doCompute(1, set(0, ComputeDelete), preCheckNone, true), std::make_pair(7, false));
  EXPECT_EQ(m.Size(), 0);
  m.Store(2, 8);
  EXPECT_EQ(m.doCompute(2, set(0, ComputeDelete), preCheckNone, false), std::make_pair(8, true));
  // The old value reaches f.
  m.Store(3, 10);
  // Adds 1 to a present value, so 10 becomes 11, and starts an absent key at 100 without using
  // old.
  auto inc = [](const int& old, bool loaded) { return std::pair<int, ComputeOp>(old + (loaded ? 1 : 100), ComputeStore); };
  EXPECT_EQ(m.doCompute(3, inc, preCheckNone, true), std::make_pair(11, true));
  EXPECT_EQ(m.doCompute(4, inc, preCheckNone, true), std::make_pair(100, true));
}

TEST(Map, EqualTagsInOneBucketAreToldApartByKey) {
  PlacedMap m;
  const uint64_t a = Placed(0, 3), b = Placed(32, 3);  // bucket 0, tag 0x83 both
  m.Store(a, 1);
  m.Store(b, 2);
  EXPECT_EQ(I::Where(m, a).root, 0u);
  EXPECT_EQ(I::Where(m, b).root, 0u);
  EXPECT_EQ(m.Load(a), std::make_pair(1, true));
  EXPECT_EQ(m.Load(b), std::make_pair(2, true));
  // Removing one of two entries with the same tag must compare keys, or b could be deleted in
  // place of a.
  EXPECT_EQ(m.LoadAndDelete(a), std::make_pair(1, true));
  EXPECT_EQ(m.Load(b), std::make_pair(2, true));

  // A tag whose slot holds no entry is skipped.
  I::SetStaleTag(m, 5, 0, 0x81);
  // This key has bucket 5 and tag 0x80 | 1 = 0x81, so the tag matches and the lookup meets an
  // empty slot. It must report the key as absent rather than follow the null entry.
  EXPECT_EQ(m.Load(Placed(5, 1)), std::make_pair(0, false));
}

// Fills buckets 0..23 with five entries each: 120 entries in 32 buckets.
void Fill120(PlacedMap& m) {
  // Buckets 24 to 31 stay empty. With 32 * 5 = 160 root slots, 120 entries are three quarters, the
  // most at which a full chain still overflows instead of growing the table.
  for (uint64_t b = 0; b < 24; ++b)
    for (uint64_t j = 0; j < 5; ++j) m.Store(Placed(b, j), int(b * 10 + j));
}

TEST(Map, FullChainOverflowsUpTo120EntriesThenGrows) {
  PlacedMap m;
  Fill120(m);
  ASSERT_EQ(m.Size(), 120);
  m.Store(Placed(32, 5), 1);  // chain 0 full, 120 entries: an overflow bucket
  EXPECT_EQ(I::Buckets(m), 32u);
  EXPECT_EQ(I::ChainLength(m, 0), 2u);
  EXPECT_EQ(I::Growths(m), 0);

  int calls = 0;
  auto r = m.LoadOrStoreFn(Placed(33, 5), [&] { return ++calls; });  // chain 1 full, 121 entries
  EXPECT_EQ(r, std::make_pair(1, false));
  EXPECT_EQ(calls, 1);  // once, although a grow intervened
  EXPECT_EQ(I::Buckets(m), 64u);
  EXPECT_EQ(I::Growths(m), 1);
  // One worker claimed all 32 old buckets in one chunk of 64.
  EXPECT_EQ(I::ResizeIdx(m), 128);
  // One finished resize moves the control word by 2 << 5 = 64 and leaves its low five bits clear.
  EXPECT_EQ(I::ResizeCtl(m), 2u << 5);
  EXPECT_EQ(m.Size(), 122);
  for (uint64_t b = 0; b < 24; ++b)
    for (uint64_t j = 0; j < 5; ++j) EXPECT_EQ(m.Load(Placed(b, j)), std::make_pair(int(b * 10 + j), true));
  EXPECT_EQ(I::Where(m, Placed(32, 5)).root, 32u);  // split off bucket 0
}

TEST(Map, ShrinksOnlyWhenNearlyEmptyAndAboveTheFloor) {
  PlacedMap m;
  Fill120(m);
  m.Store(Placed(32, 5), 0);
  m.Store(Placed(33, 5), 0);
  ASSERT_EQ(I::Buckets(m), 64u);

  // The keys to keep lie in buckets 0, 32 and 1 of the 64-bucket table. Removing c last empties
  // bucket 1 at the moment only a and b remain.
  const uint64_t a = Placed(0, 0), b = Placed(32, 5), c = Placed(1, 0);
  std::vector<uint64_t> others;
  m.Range([&](uint64_t k, int) {
    if (k != a && k != b && k != c) others.push_back(k);
    return true;
  });
  for (uint64_t k : others) EXPECT_TRUE(m.LoadAndDelete(k).second);
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(I::Buckets(m), 64u);  // emptied buckets, but more than 2 entries
  EXPECT_EQ(I::Shrinks(m), 0);

  EXPECT_TRUE(m.LoadAndDelete(c).second);  // empties bucket 1 with 2 left
  EXPECT_EQ(I::Buckets(m), 32u);
  EXPECT_EQ(I::Shrinks(m), 1);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(I::Where(m, a).root, 0u);  // old buckets 0 and 32 meet in bucket 0
  EXPECT_EQ(I::Where(m, b).root, 0u);

  EXPECT_TRUE(m.LoadAndDelete(a).second);
  EXPECT_TRUE(m.LoadAndDelete(b).second);
  EXPECT_EQ(I::Buckets(m), 32u);  // the floor
  EXPECT_EQ(I::Shrinks(m), 1);
  EXPECT_EQ(m.Size(), 0);
}

TEST(Map, GrowOnlyNeverShrinks) {
  // The second argument turns shrinking off. Removing all 122 entries leaves 64 buckets here,
  // where an ordinary map falls back to 32.
  PlacedMap m(0, true);
  Fill120(m);
  m.Store(Placed(32, 5), 0);
  m.Store(Placed(33, 5), 0);
  ASSERT_EQ(I::Buckets(m), 64u);
  std::vector<uint64_t> keys;
  m.Range([&](uint64_t k, int) { keys.push_back(k); return true; });
  for (uint64_t k : keys) m.LoadAndDelete(k);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(I::Buckets(m), 64u);
  EXPECT_EQ(I::Shrinks(m), 0);
}

TEST(Map, DeclinedShrinkAdvancesTheSequenceAndKeepsTheTable) {
  PlacedMap m;
  Fill120(m);
  m.Store(Placed(32, 5), 0);
  m.Store(Placed(33, 5), 0);
  ASSERT_EQ(I::Buckets(m), 64u);
  // Read after the growth, so the difference below belongs to the declined shrink alone. It moves
  // the word exactly as far as a completed resize does.
  const uint64_t before = I::ResizeCtl(m);
  I::ShrinkWithStaleView(m, 64);  // pre-check passes, re-check on 122 entries fails
  EXPECT_EQ(I::ResizeCtl(m), before + (2u << 5));
  EXPECT_EQ(I::Buckets(m), 64u);
  EXPECT_EQ(I::Shrinks(m), 0);
  EXPECT_EQ(m.Size(), 122);
}

TEST(Map, EmptiedOverflowBucketStaysAndIsReused) {
  PlacedMap m;
  for (uint64_t j = 0; j < 5; ++j) m.Store(Placed(0, j), 0);
  const uint64_t x = Placed(32, 5);
  m.Store(x, 0);
  ASSERT_EQ(I::ChainLength(m, 0), 2u);
  m.LoadAndDelete(x);
  // Five stores filled root slots 0 to 4 in order, so this frees slot 2, while deleting x has
  // emptied the overflow bucket.
  m.LoadAndDelete(Placed(0, 2));
  EXPECT_EQ(I::ChainLength(m, 0), 2u);

  // 64 and 96 are multiples of 32, so both keys belong to chain 0 as well.
  const uint64_t y = Placed(64, 6), z = Placed(96, 7);
  m.Store(y, 1);  // the first free slot in chain order: root slot 2
  auto py = I::Where(m, y);
  EXPECT_EQ(py.depth, 0u);
  EXPECT_EQ(py.slot, 2);
  m.Store(z, 2);  // root full: slot 0 of the emptied overflow bucket
  auto pz = I::Where(m, z);
  EXPECT_EQ(pz.depth, 1u);
  EXPECT_EQ(pz.slot, 0);
  EXPECT_EQ(I::ChainLength(m, 0), 2u);
  // Six entries stored, two removed, two added.
  EXPECT_EQ(m.Size(), 6);
}

TEST(Map, ClearMakesAFreshTable) {
  PlacedMap m;
  Fill120(m);
  m.Store(Placed(32, 5), 0);
  m.Store(Placed(33, 5), 0);
  ASSERT_EQ(I::Buckets(m), 64u);
  const uint64_t seed = I::SeedOf(m);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(I::Buckets(m), 32u);
  EXPECT_EQ(I::Stripes(m), 8u);
  // A fresh table also draws a fresh seed; the identity hash ignores it, so Placed keys still go
  // where expected.
  EXPECT_NE(I::SeedOf(m), seed);
  EXPECT_FALSE(m.Load(Placed(3, 3)).second);
  m.Store(Placed(3, 3), 9);
  EXPECT_EQ(m.Load(Placed(3, 3)), std::make_pair(9, true));
  EXPECT_EQ(m.Size(), 1);
}

TEST(Map, UnknownResizeHintIsFatalAndLeavesTheMapUsable) {
  Map<int, int> m;
  m.Store(1, 1);
  const uint64_t ctl = I::ResizeCtl(m);
  try {
    I::Resize(m, 7);
    ADD_FAILURE() << "no fatal failure";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "unexpected resize hint: 7");
  }
  // The bad hint must be refused without touching the control word, and the store below shows that
  // the map still accepts writes.
  EXPECT_EQ(I::ResizeCtl(m), ctl);
  m.Store(2, 2);
  EXPECT_EQ(m.Size(), 2);
}

TEST(Map, ResizeAssistLimit) {
  // These points fit "processors minus one, held between 1 and 31". 31 is the largest number that
  // fits in the five bits below the control word's 2 << 5 step.
  EXPECT_EQ(resizeAssistLimitFor(1), 1);
  EXPECT_EQ(resizeAssistLimitFor(2), 1);
  EXPECT_EQ(resizeAssistLimitFor(8), 7);
  EXPECT_EQ(resizeAssistLimitFor(64), 31);
  EXPECT_EQ(resizeAssistLimit(), resizeAssistLimitFor(parallelism()));
}

TEST(Map, RangeStopsAndToleratesWritesFromTheVisitor) {
  Map<int, int> m;
  for (int i = 0; i < 200; ++i) m.Store(i, i);
  int calls = 0;
  m.Range([&](int, int) { ++calls; return false; });
  EXPECT_EQ(calls, 1);

  calls = 0;
  m.Range([&](int k, int v) {
    EXPECT_EQ(k, v);
    ++calls;
    // Keys already moved are left alone. Without this test, a visited key k + 1000 would be moved
    // again and the walk could keep feeding itself.
    if (k < 1000) {
      EXPECT_TRUE(m.LoadAndDelete(k).second);
      m.Store(k + 1000, k + 1000);  // may or may not be visited
    }
    return true;
  });
  // The 200 original keys must all be seen; the moved ones may add to the count.
  EXPECT_GE(calls, 200);
  EXPECT_EQ(m.Size(), 200);
  for (int i = 0; i < 200; ++i) {
    EXPECT_FALSE(m.Load(i).second);
    EXPECT_TRUE(m.Load(i + 1000).second);
  }
}

TEST(Map, RangeVisitsLongChains) {
  PlacedMap m;
  // Multiples of 32 all fall in bucket 0. 100 entries stay under the growth limit of 120, so they
  // form one chain of 100 / 5 = 20 buckets; a grow would split it.
  for (uint64_t i = 0; i < 100; ++i) m.Store(Placed(32 * i, i % 128), int(i));  // one chain
  ASSERT_EQ(I::Buckets(m), 32u);
  int calls = 0;
  m.Range([&](uint64_t, int) { ++calls; return true; });
  EXPECT_EQ(calls, 100);
}

TEST(Map, EveryValueIsReleasedOnce) {
  // Weak pointers watch the values without keeping them alive.
  std::vector<std::weak_ptr<int>> seen;
  {
    Map<int, std::shared_ptr<int>> m;
    for (int i = 0; i < 500; ++i) {  // grows several times
      auto v = std::make_shared<int>(i);
      seen.push_back(v);
      m.Store(i, v);
    }
    for (int i = 0; i < 500; i += 2) {  // replaced entries
      auto v = std::make_shared<int>(i);
      seen.push_back(v);
      m.Store(i, v);
    }
    for (int i = 0; i < 490; ++i) m.LoadAndDelete(i);  // shrinks
    // Ten entries, 490 to 499, are still in the table, so Clear has something to release. The 50
    // stored afterwards are left to the destructor.
    m.Clear();
    for (int i = 0; i < 50; ++i) {
      auto v = std::make_shared<int>(i);
      seen.push_back(v);
      m.Store(i, v);
    }
  }
  // Removed entries may still be waiting in the epoch lists, so they are collected before
  // checking.
  epoch::Collect();
  for (auto& w : seen) EXPECT_TRUE(w.expired());
}

TEST(Epoch, RetiredMemoryOutlivesAPinnedThread) {
  // Static, so the deleter can count without a capture. The assignment below resets it when the
  // test is repeated in one process.
  static std::atomic<int> freed{0};
  freed = 0;
  std::promise<void> pinned, release;
  std::thread reader([&] {
    // The pin is taken before the promise is set, so the main thread retires its object only when
    // this reader is certainly pinned.
    epoch::Guard pin;
    pinned.set_value();
    release.get_future().wait();
  });
  pinned.get_future().wait();
  epoch::Retire(new int(1), [](void* p) {
    delete static_cast<int*>(p);
    ++freed;
  });
  epoch::Collect();
  // The reader is still pinned, so collecting must leave the object alone; the second Collect,
  // after the join, frees it.
  EXPECT_EQ(freed.load(), 0);
  release.set_value();
  reader.join();
  epoch::Collect();
  EXPECT_EQ(freed.load(), 1);
}

// Stress: run under ThreadSanitizer and AddressSanitizer as well.

uint64_t ValueOf(uint64_t key) { return key * 2654435761u + 1; }

TEST(MapStress, MixedOperationsWithGrowsAndShrinks) {
  constexpr int kThreads = 8, kRounds = 4, kOwn = 700, kShared = 500;
  Map<uint64_t, uint64_t> m;
  std::vector<std::atomic<int>> fnCalls(kRounds * kShared);
  std::atomic<int> ownFnCalls{0}, ownFnInserts{0}, badValues{0};
  // Separates the insert phase from the delete phase. As no key is deleted while inserts run, each
  // shared key can be created at most once per round.
  std::barrier sync(kThreads);
  // The round starts at bit 40, the thread at bit 20, and the index sits below. Shared keys use 99
  // as the thread number, outside 0 to 7, so the two sets cannot collide.
  auto own = [](int t, int r, int i) { return (uint64_t(r) << 40) | (uint64_t(t) << 20) | uint64_t(i); };
  auto shared = [](int r, int i) { return (uint64_t(r) << 40) | (uint64_t(99) << 20) | uint64_t(i); };

  auto worker = [&](int t) {
    // Xorshift would stay at zero forever from a zero state, hence t + 1.
    uint64_t rnd = 0x9e3779b97f4a7c15ull * (t + 1);
    auto next = [&] {
      rnd ^= rnd << 13;
      rnd ^= rnd >> 7;
      rnd ^= rnd << 17;
      return rnd;
    };
    // A miss is fine; only a present key with the wrong value counts as bad.
    auto check = [&](uint64_t k, std::pair<uint64_t, bool> r) {
      if (r.second && r.first != ValueOf(k)) ++badValues;
    };
    for (int r = 0; r < kRounds; ++r) {
      // Inserts: from 32 buckets up to a few thousand.
      for (int i = 0; i < kOwn; ++i) {
        const uint64_t k = own(t, r, i);
        switch (i % 4) {
          case 0: m.Store(k, ValueOf(k)); break;
          case 1: check(k, m.LoadOrStore(k, ValueOf(k))); break;
          case 2: {
            // No other thread inserts this key, so the function must run and the result must say
            // "not loaded".
            auto res = m.LoadOrStoreFn(k, [&] { ++ownFnCalls; return ValueOf(k); });
            if (!res.second) ++ownFnInserts;
            check(k, res);
            break;
          }
          default:
            m.Store(k, ValueOf(k));
            m.Store(k, ValueOf(k));  // replaces the entry
        }
        const int si = int(next() % kShared);
        const uint64_t sk = shared(r, si);
        auto res = m.LoadOrStoreFn(sk, [&] { ++fnCalls[r * kShared + si]; return ValueOf(sk); });
        check(sk, res);
        const uint64_t probe = own(int(next() % kThreads), r, int(next() % kOwn));
        check(probe, m.Load(probe));
        if (i % 150 == 0) {
          // Ends the walk after 100 entries, so scans overlap the inserts without dominating the
          // run.
          int budget = 100;
          m.Range([&](uint64_t key, uint64_t v) {
            if (v != ValueOf(key)) ++badValues;
            return --budget > 0;
          });
        }
      }
      sync.arrive_and_wait();
      // Deletes: down to a few entries, which shrinks the table.
      for (int i = 0; i < kOwn; ++i) {
        const uint64_t k = own(t, r, i);
        // Index 0 is kept, leaving one entry per thread and round for the final count.
        if (i != 0) {
          auto res = m.LoadAndDelete(k);
          if (!res.second || res.first != ValueOf(k)) ++badValues;
        }
        // The remainder gives each shared key to a single deleting thread. The key may be absent,
        // since the inserts drew indices at random.
        if (i < kShared && i % kThreads == t) {
          const uint64_t sk = shared(r, i);
          auto res = m.LoadAndDelete(sk);
          if (res.second) check(sk, res);
        }
        const uint64_t probe = own(int(next() % kThreads), r, int(next() % kOwn));
        check(probe, m.Load(probe));
      }
      sync.arrive_and_wait();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  EXPECT_EQ(badValues.load(), 0);
  EXPECT_EQ(ownFnCalls.load(), ownFnInserts.load());
  // Indices with remainder 2 number 175 of 700, so 8 * 4 * 175 = 5600 inserts are expected.
  EXPECT_EQ(ownFnInserts.load(), kThreads * kRounds * ((kOwn + 1) / 4));
  int shared_inserted = 0;
  for (int r = 0; r < kRounds; ++r)
    for (int i = 0; i < kShared; ++i) {
      const int c = fnCalls[r * kShared + i].load();
      EXPECT_LE(c, 1) << "round " << r << " key " << i;
      shared_inserted += c;
      EXPECT_FALSE(m.Load(shared(r, i)).second);
    }
  // Each round makes 8 * 700 = 5600 random draws from 500 keys, so half of them is a loose lower
  // bound.
  EXPECT_GT(shared_inserted, kRounds * kShared / 2);

  const int64_t expected = kThreads * kRounds;  // key 0 of each thread and round
  EXPECT_EQ(m.Size(), expected);
  int64_t visited = 0;
  m.Range([&](uint64_t k, uint64_t v) {
    EXPECT_EQ(v, ValueOf(k));
    // The survivors are own keys with index 0, so their low 20 bits are clear.
    EXPECT_EQ(k & 0xfffff, 0u);
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, expected);
  // Six doublings take the table from 32 to 2048 buckets.
  EXPECT_GE(I::Growths(m), 6);
  EXPECT_GE(I::Shrinks(m), 1);
}

TEST(MapStress, ClearRacesWritersAndReaders) {
  constexpr int kThreads = 6, kOps = 3000;
  Map<std::string, std::shared_ptr<const std::string>> m;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // The prefix keeps each thread to its own 400 keys, so only Clear reaches across threads.
        std::string k = std::to_string(t) + ":" + std::to_string(i % 400);
        // Thread 0 clears at 0, 500 and so on up to 2500, six times in all, while the others keep
        // writing.
        if (t == 0 && i % 500 == 0) m.Clear();
        switch (i % 3) {
          case 0: m.Store(k, std::make_shared<const std::string>(k)); break;
          case 1: m.LoadOrStoreFn(k, [&] { return std::make_shared<const std::string>(k); }); break;
          default: m.LoadAndDelete(std::to_string(t) + ":" + std::to_string((i * 7) % 400));
        }
        // A miss is allowed, since a Clear or delete may have come first; what is found must still
        // match its key.
        if (auto [v, ok] = m.Load(k); ok && *v != k) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  int64_t visited = 0;
  m.Range([&](const std::string& k, const std::shared_ptr<const std::string>& v) {
    if (*v != k) ++bad;
    ++visited;
    return true;
  });
  // With the writers joined, the count and a full walk must agree. An insert or delete counted
  // against the wrong table during a Clear would set them apart.
  EXPECT_EQ(m.Size(), visited);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace krav::xsync
