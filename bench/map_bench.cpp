// xsync::Map against std::unordered_map behind a std::shared_mutex: reads
// only, and 90 % reads with 10 % writes, at 1 to 8 threads.
#include "common/xsync/map.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using krav::xsync::Map;

// Compares two map types through one interface, Load and Store, so the same templated loops drive
// both. The maps are filled on first use, shared by all threads of a run and kept for later
// benchmarks with the same map type. Each thread draws keys from its own generator, seeded by its
// index, so the random numbers add no contention. The mixed loop replaces values but never adds
// keys, which keeps the later runs comparable.
constexpr uint64_t kKeys = 1 << 14;

// A xorshift generator would stay at zero forever from a zero state; thread + 1 keeps the seed
// nonzero for thread 0.
struct Rng {
  uint64_t s;
  explicit Rng(int thread) : s(0x9e3779b97f4a7c15ull * static_cast<uint64_t>(thread + 1)) {}
  uint64_t operator()() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

template <class K, class V>
struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<K, V> m;
  std::pair<V, bool> Load(const K& k) {
    std::shared_lock l(mu);
    auto it = m.find(k);
    if (it == m.end()) return {V{}, false};
    // The value is copied while the shared lock is still held, so a concurrent Store cannot change
    // it midway.
    return {it->second, true};
  }
  void Store(const K& k, V v) {
    std::unique_lock l(mu);
    m.insert_or_assign(k, std::move(v));
  }
};

template <class M>
M& IntMap() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for the filled map. It is never deleted.
  static M* m = [] {
    auto* m = new M;
    for (uint64_t i = 0; i < kKeys; ++i) m->Store(i, i);
    return m;
  }();
  return *m;
}

const std::vector<std::string>& TextKeys() {
  static const auto* keys = [] {
    auto* v = new std::vector<std::string>;
    for (uint64_t i = 0; i < kKeys; ++i) v->push_back("conn-" + std::to_string(i * 7919) + "-id");
    return v;
  }();
  return *keys;
}

template <class M>
M& TextMap() {
  static M* m = [] {
    auto* m = new M;
    for (const auto& k : TextKeys()) m->Store(k, std::make_shared<int>(1));
    return m;
  }();
  return *m;
}

template <class M>
void IntReads(benchmark::State& state) {
  auto& m = IntMap<M>();
  Rng rng(state.thread_index());
  // kKeys is a power of two, so the mask gives an index from 0 to 16383 without a division.
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(rng() & (kKeys - 1)));
  state.SetItemsProcessed(state.iterations());
}

template <class M>
void IntMixed(benchmark::State& state) {
  auto& m = IntMap<M>();
  Rng rng(state.thread_index());
  for (auto _ : state) {
    const uint64_t r = rng();
    // Multiples of 10 are even, so without the shift writes would only ever hit even keys.
    const uint64_t k = (r >> 8) & (kKeys - 1);
    if (r % 10 == 0) {
      m.Store(k, r);  // replaces an entry, so the size stays
    } else {
      benchmark::DoNotOptimize(m.Load(k));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

template <class M>
void TextReads(benchmark::State& state) {
  auto& m = TextMap<M>();
  const auto& keys = TextKeys();
  Rng rng(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(keys[rng() & (kKeys - 1)]));
  state.SetItemsProcessed(state.iterations());
}

using XInt = Map<uint64_t, uint64_t>;
using LInt = LockedMap<uint64_t, uint64_t>;
using XText = Map<std::string, std::shared_ptr<int>>;
using LText = LockedMap<std::string, std::shared_ptr<int>>;

// Wall-clock time is the basis for the rates, so time spent blocked on a lock counts too.
#define KRAV_MAP_BENCH(fn, M) \
  BENCHMARK_TEMPLATE(fn, M)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()

KRAV_MAP_BENCH(IntReads, XInt);
KRAV_MAP_BENCH(IntReads, LInt);
KRAV_MAP_BENCH(IntMixed, XInt);
KRAV_MAP_BENCH(IntMixed, LInt);
KRAV_MAP_BENCH(TextReads, XText);
KRAV_MAP_BENCH(TextReads, LText);

}  // namespace
