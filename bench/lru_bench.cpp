// The LRU cache against a plain hash map, on one thread and on four (the map
// then behind a mutex, as the cache locks itself).
#include "common/lru/lru.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace {

constexpr uint64_t kKeys = 1000;

using Cache = krav::lru::LruCache<uint64_t, int64_t>;

Cache& SharedCache() {
  static Cache* c = [] {
    auto* c = new Cache(krav::lru::WithSize(kKeys), krav::lru::WithAge(600));
    for (uint64_t k = 0; k < kKeys; ++k) c->Set(k, static_cast<int64_t>(k));
    return c;
  }();
  return *c;
}

struct LockedMap {
  std::mutex mu;
  std::unordered_map<uint64_t, int64_t> m;
};
LockedMap& SharedMap() {
  static LockedMap* lm = [] {
    auto* lm = new LockedMap;
    for (uint64_t k = 0; k < kKeys; ++k) lm->m[k] = static_cast<int64_t>(k);
    return lm;
  }();
  return *lm;
}

// Spreads consecutive iterations over the keys.
inline uint64_t KeyAt(uint64_t i) { return (i * 7919) % kKeys; }

void BM_LruGet(benchmark::State& state) {
  auto& c = SharedCache();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) benchmark::DoNotOptimize(c.Get(KeyAt(i++)));
}
BENCHMARK(BM_LruGet)->Threads(1)->Threads(4);

void BM_LruSet(benchmark::State& state) {
  auto& c = SharedCache();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    // Every fourth key is new, so the size bound evicts too.
    const uint64_t k = (i & 3) == 0 ? kKeys + i : KeyAt(i);
    c.Set(k, static_cast<int64_t>(i++));
  }
}
BENCHMARK(BM_LruSet)->Threads(1)->Threads(4);

void BM_MapGet(benchmark::State& state) {
  auto& lm = SharedMap();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 131;
  const bool lock = state.threads() > 1 || state.range(0) == 1;
  for (auto _ : state) {
    if (lock) {
      std::lock_guard l(lm.mu);
      auto it = lm.m.find(KeyAt(i++));
      benchmark::DoNotOptimize(it != lm.m.end() ? it->second : 0);
    } else {
      auto it = lm.m.find(KeyAt(i++));
      benchmark::DoNotOptimize(it != lm.m.end() ? it->second : 0);
    }
  }
}
// Arg 1: behind the mutex on one thread too, the cost of the lock alone.
BENCHMARK(BM_MapGet)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

void BM_MapSet(benchmark::State& state) {
  auto& lm = SharedMap();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 131;
  const bool lock = state.threads() > 1 || state.range(0) == 1;
  for (auto _ : state) {
    if (lock) {
      std::lock_guard l(lm.mu);
      lm.m[KeyAt(i)] = static_cast<int64_t>(i);
    } else {
      lm.m[KeyAt(i)] = static_cast<int64_t>(i);
    }
    ++i;
  }
}
BENCHMARK(BM_MapSet)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

}  // namespace
