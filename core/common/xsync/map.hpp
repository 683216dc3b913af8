// Map<K, V>: the core's concurrent hash map.
//
// Lookups take no lock; each write locks one bucket chain. A bucket is one
// cache line with five entry slots and a tag byte per slot, so a lookup
// usually touches a single entry. The table grows when a full chain meets a
// crowded table and shrinks when a delete empties a bucket of a nearly empty
// one; writers that meet a running resize help to move the entries.
//
// Entries are immutable once published (an update swaps in a new entry), so
// a reader always sees a matching key and value. Replaced entries, replaced
// tables and their overflow buckets are freed through epoch-based
// reclamation (common/xsync/epoch.hpp): every operation pins its thread, and
// nothing a pinned thread may still hold is freed.
//
// A default-constructed map allocates nothing; its first operation sets it
// up. Values are copied out, so pointer-like values (shared_ptr) are the
// usual choice for large objects. Destroying the map requires that no other
// thread still uses it.
#pragma once

#include "common/utils/hash.hpp"
#include "common/xsync/epoch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace krav::xsync {

// A programming error (an unknown resize hint). It unwinds the task up to its
// handler.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A table's hash seed; never 0.
struct Seed {
  uint64_t s = 0;
};
Seed MakeSeed();

// The processor parallelism: the smaller of the CPUs this process may run on
// and the machine's processor count.
int64_t parallelism();
// parallelism - 1 clamped to 1..31.
int64_t resizeAssistLimitFor(int64_t parallelism);
// Process-wide limit on workers that assist a resize; made once at start.
int64_t resizeAssistLimit();

enum ComputeOp : int32_t {
  ComputeKeep = 0,    // leave the map as it is
  ComputeStore = 1,   // store the returned value
  ComputeDelete = 2,  // remove the entry
};

enum mapResizeHint : int32_t {
  resizeGrow = 0,
  resizeShrink = 1,
  resizeClear = 2,
};

// Pre-check modes of doCompute: the lock-free look before the lock.
enum computePreCheck : int32_t {
  preCheckNone = 0,
  preCheckReturnPresent = 1,  // a present key returns without calling f
  preCheckReturnAbsent = 2,   // an absent key returns without calling f
};

namespace detail {

__extension__ using uint128 = unsigned __int128;

inline uint64_t mix(uint64_t a, uint64_t b) noexcept {
  uint128 r = static_cast<uint128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t hashInt(uint64_t x, uint64_t seed) noexcept {
  x ^= seed;
  x = mix(x, 0x2d358dccaa6c78a5ull);
  return mix(x, 0x8bb84b93962eacc9ull);
}

}  // namespace detail

// Seeded key hashes: hasher(key, seed) -> 64 bits; equal keys hash equally
// under one seed. Integers use a fixed mixer, texts the core's keyed text
// hash under the table's seed, anything else std::hash mixed with the seed;
// a map may bring its own hasher.
template <class K>
struct Hasher {
  uint64_t operator()(const K& key, uint64_t seed) const
      noexcept(noexcept(std::hash<K>{}(key))) {
    return detail::hashInt(static_cast<uint64_t>(std::hash<K>{}(key)), seed);
  }
};

template <class K>
  requires(std::integral<K> && !std::same_as<K, bool>) || std::is_enum_v<K>
struct Hasher<K> {
  uint64_t operator()(K key, uint64_t seed) const noexcept {
    using U = std::make_unsigned_t<
        typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>, std::type_identity<K>>::type>;
    return detail::hashInt(static_cast<uint64_t>(static_cast<U>(key)), seed);
  }
};

struct TextHasher {
  using is_transparent = void;
  uint64_t operator()(std::string_view key, uint64_t seed) const noexcept {
    return utils::MapHashWithSeed(key, seed);
  }
};
template <>
struct Hasher<std::string> : TextHasher {};
template <>
struct Hasher<std::string_view> : TextHasher {};

// The one-word lock of a root bucket: an atomic word with a short spin and a
// futex-style wait (0 free, 1 locked, 2 locked with waiters).
class smallMutex {
 public:
  void lock() noexcept {
    uint32_t c = 0;
    if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) lockSlow();
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  void lockSlow() noexcept {
    for (int i = 0; i < 100; ++i) {
      relax();
      uint32_t c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(c, 1, std::memory_order_acquire))
        return;
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  std::atomic<uint32_t> state_{0};
};

struct MapInspector;  // white-box access for the tests

template <class K, class V, class Hash = Hasher<K>, class KeyEqual = std::equal_to<>>
class Map {
  static_assert(std::is_default_constructible_v<V>, "absent keys give the zero value");

 public:
  using key_type = K;
  using mapped_type = V;

  Map() = default;
  // minTableLen: buckets of a new or cleared table and the floor for
  // shrinking (rounded up to a power of two; 0 stands for 32).
  explicit Map(int64_t minTableLen, bool growOnly = false)
      : minTableLen(minTableLen), growOnly(growOnly) {}
  ~Map() {
    if (mapTable* t = table.load()) freeTable(t, true);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value of key, or the zero value and false.
  std::pair<V, bool> Load(const K& key) { return lookup(key); }
  // Look-up by an equivalent key (a string_view for text keys).
  template <class Q>
    requires(!std::same_as<Q, K> && requires { typename Hash::is_transparent; })
  std::pair<V, bool> Load(const Q& key) {
    return lookup(key);
  }

  // Sets the key's value, inserting the key when absent.
  void Store(const K& key, V value) {
    compute<false>(
        key,
        [&value](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeStore); },
        preCheckNone, false);
  }

  // The present value and true, or stores value and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return compute<true>(
        key,
        [&value](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeKeep);
          return std::pair<V, ComputeOp>(std::move(value), ComputeStore);
        },
        preCheckReturnPresent, false);
  }

  // As LoadOrStore, with the value made by valueFn only when the key is
  // absent. valueFn runs at most once per call, under the chain's lock: it
  // must not write to this map (Load is fine).
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& valueFn) {
    return compute<true>(
        key,
        [&valueFn](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeKeep);
          return std::pair<V, ComputeOp>(V(std::invoke(valueFn)), ComputeStore);
        },
        preCheckReturnPresent, false);
  }

  // Removes key; returns the former value and true, or the zero value and
  // false.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return compute<true>(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, ComputeDelete); },
        preCheckReturnAbsent, false);
  }

  // The locked write path: f(old value, loaded) -> (new value, ComputeOp),
  // called at most once, under the chain's lock (see LoadOrStoreFn). Returns
  // the new value (computeOnly) or the old one, and whether the key was
  // there. The value returned with ComputeKeep is ignored.
  template <class F>
  std::pair<V, bool> doCompute(const K& key, F&& f, computePreCheck preCheck, bool computeOnly) {
    return compute<true>(key, f, preCheck, computeOnly);
  }

  // Calls visitor(key, value) for the entries until it returns false. Each
  // chain is copied under its lock and visited without any lock, so the
  // visitor may call any operation of this map. The walk stays on the table
  // it started with; a visitor that blocks for long delays reclamation.
  template <class F>
  void Range(F&& visitor) {
    epoch::Guard pin;
    // A map nothing was ever stored in has no table yet: nothing to visit,
    // and none is made for the visit (a proxy's per-URL states are read for
    // every proxy listed, most of them never tested).
    mapTable* t = table.load();
    if (!t) return;
    constexpr size_t kInline = 80;  // 16 buckets of 5
    entry* inlineBuf[kInline];
    std::vector<entry*> heap;  // for longer chains, reused
    for (size_t i = 0; i < t->bucketsLen; ++i) {
      bucket* root = &t->buckets[i];
      size_t n = 0;
      bool spilled = false;
      root->mu.lock();
      for (bucket* b = root; b; b = b->next.load()) {
        for (auto& slot : b->entries) {
          entry* e = slot.load();
          if (!e) continue;
          if (!spilled && n == kInline) {
            heap.assign(inlineBuf, inlineBuf + n);
            spilled = true;
          }
          if (spilled) {
            heap.push_back(e);
          } else {
            inlineBuf[n] = e;
          }
          ++n;
        }
      }
      root->mu.unlock();
      entry* const* items = spilled ? heap.data() : inlineBuf;
      for (size_t k = 0; k < n; ++k) {
        if (!std::invoke(visitor, std::as_const(items[k]->key), std::as_const(items[k]->value)))
          return;
      }
    }
  }

  // The number of entries (not a snapshot under concurrent writes).
  int64_t Size() {
    epoch::Guard pin;
    return sumSize(loadTable());
  }

  // Replaces the table by an empty one. During another resize it waits for
  // that resize and returns without emptying the map.
  void Clear() {
    epoch::Guard pin;
    resize(loadTable(), resizeClear);
  }

 private:
  friend struct MapInspector;

  struct entry {
    K key;
    [[no_unique_address]] V value;
  };

  struct alignas(64) bucket {
    std::atomic<uint64_t> meta{0};  // tag byte of slot i at byte i
    std::atomic<entry*> entries[5]{};
    std::atomic<bucket*> next{nullptr};
    smallMutex mu;  // only a root bucket's lock is used; it guards the chain
  };
  static_assert(sizeof(bucket) == 64, "a bucket fills one cache line");
  using bucketPadded = bucket;  // already aligned to a cache line of its own

  struct alignas(64) counterStripe {
    std::atomic<int64_t> c{0};
  };

  struct mapTable {
    bucketPadded* buckets;
    size_t bucketsLen;
    counterStripe* size;
    size_t sizeLen;
    Seed seed;
  };

  static constexpr int kEntriesPerBucket = 5;
  static constexpr uint64_t kSlotHighBits = 0x8080808080ull;
  static constexpr uint64_t kLowBytes = 0x0101010101010101ull;

  template <class Q>
  std::pair<V, bool> lookup(const Q& key) {
    epoch::Guard pin;
    mapTable* t = loadTable();
    const uint64_t h = hash(t, key);
    if (entry* e = find(rootOf(t, h), key, tagOf(h))) return {e->value, true};
    return {V{}, false};
  }

  template <class Q>
  uint64_t hash(const mapTable* t, const Q& key) const {
    return hasher(key, t->seed.s);
  }
  static bucket* rootOf(mapTable* t, uint64_t h) { return &t->buckets[indexOf(t, h)]; }
  static size_t indexOf(const mapTable* t, uint64_t h) { return (h >> 7) & (t->bucketsLen - 1); }
  static uint8_t tagOf(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }

  // Slots whose tag may be t (false candidates are weeded out by the key).
  static uint64_t candidates(uint64_t meta, uint8_t tag) {
    const uint64_t w = meta ^ (uint64_t(tag) * kLowBytes);
    return (w - kLowBytes) & ~w & kSlotHighBits;
  }
  static int slotOf(uint64_t bits) { return std::countr_zero(bits) >> 3; }

  template <class Q>
  entry* find(bucket* root, const Q& key, uint8_t tag) const {
    for (bucket* b = root; b; b = b->next.load()) {
      for (uint64_t c = candidates(b->meta.load(), tag); c; c &= c - 1) {
        entry* e = b->entries[slotOf(c)].load();
        if (e && keyEqual(e->key, key)) return e;
      }
    }
    return nullptr;
  }

  static int64_t sumSize(const mapTable* t) {
    int64_t n = 0;
    for (size_t i = 0; i < t->sizeLen; ++i) n += t->size[i].c.load();
    return n;
  }
  static std::atomic<int64_t>& stripe(mapTable* t, size_t index) {
    return t->size[index & (t->sizeLen - 1)].c;
  }

  static mapTable* newTable(size_t n, Seed seed) {
    auto* t = new mapTable{nullptr, n, nullptr, std::clamp<size_t>(n / 1024, 8, 32), seed};
    t->buckets = new bucketPadded[n];
    t->size = new counterStripe[t->sizeLen];
    return t;
  }
  static void freeTable(mapTable* t, bool withEntries) {
    for (size_t i = 0; i < t->bucketsLen; ++i) {
      bucket* b = &t->buckets[i];
      bool root = true;
      while (b) {
        if (withEntries)
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        bucket* next = b->next.load(std::memory_order_relaxed);
        if (!root) delete b;
        root = false;
        b = next;
      }
    }
    delete[] t->buckets;
    delete[] t->size;
    delete t;
  }
  // A grown or shrunk table shares its entries with its successor; a cleared
  // one owns them.
  static void retireTable(mapTable* t, bool withEntries) {
    if (withEntries) {
      epoch::Retire(t, [](void* p) { freeTable(static_cast<mapTable*>(p), true); });
    } else {
      epoch::Retire(t, [](void* p) { freeTable(static_cast<mapTable*>(p), false); });
    }
  }

  mapTable* loadTable() {
    mapTable* t = table.load();
    if (t) return t;
    std::call_once(initOnce, [this] { init(); });
    return table.load();
  }

  void init() {
    minTableLen = minTableLen <= 0 ? 32 : static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(minTableLen)));
    table.store(newTable(static_cast<size_t>(minTableLen), MakeSeed()));
  }

  class chainLock {
   public:
    explicit chainLock(smallMutex& mu) : mu_(&mu) { mu_->lock(); }
    ~chainLock() { unlock(); }
    void unlock() {
      if (mu_) std::exchange(mu_, nullptr)->unlock();
    }

   private:
    smallMutex* mu_;
  };

  // doCompute and Store; withResult false skips copying values out.
  template <bool withResult, class F>
  std::pair<V, bool> compute(const K& key, F&& f, computePreCheck preCheck, bool computeOnly) {
    auto out = [](const V& v) { return withResult ? v : V{}; };
    epoch::Guard pin;
    for (;;) {
      mapTable* t = loadTable();
      const size_t n = t->bucketsLen;
      const uint64_t h = hash(t, key);
      const size_t index = indexOf(t, h);
      const uint8_t tag = tagOf(h);
      bucket* root = &t->buckets[index];

      if (preCheck != preCheckNone) {
        entry* e = find(root, key, tag);
        if (preCheck == preCheckReturnPresent && e) return {out(e->value), true};
        if (preCheck == preCheckReturnAbsent && !e) return {V{}, false};
      }

      chainLock lock(root->mu);
      if (const uint64_t c = resizeCtl.load(); c & 32) {
        lock.unlock();
        helpResize(c >> 5);
        continue;
      }
      if (table.load() != t) continue;

      bucket* freeBucket = nullptr;
      int freeSlot = 0;
      bucket* last = root;
      for (bucket* b = root; b; b = b->next.load()) {
        last = b;
        const uint64_t meta = b->meta.load();
        if (!freeBucket) {
          if (const uint64_t free = ~meta & kSlotHighBits) {
            freeBucket = b;
            freeSlot = slotOf(free);
          }
        }
        for (uint64_t c = candidates(meta, tag); c; c &= c - 1) {
          const int i = slotOf(c);
          entry* e = b->entries[i].load();
          if (!e || !keyEqual(e->key, key)) continue;
          auto [value, op] = std::invoke(f, std::as_const(e->value), true);
          switch (op) {
            case ComputeStore: {
              auto* fresh = new entry{e->key, std::move(value)};
              b->entries[i].store(fresh);
              lock.unlock();
              epoch::Retire(e);
              return {out(computeOnly ? fresh->value : e->value), true};
            }
            case ComputeDelete: {
              const uint64_t left = meta & ~(uint64_t(0xff) << (8 * i));
              b->meta.store(left);
              b->entries[i].store(nullptr);
              lock.unlock();
              stripe(t, index).fetch_sub(1);
              epoch::Retire(e);
              std::pair<V, bool> result{out(e->value), !computeOnly};
              if (left == 0) resize(t, resizeShrink);
              return result;
            }
            default:
              lock.unlock();
              return {out(e->value), true};
          }
        }
      }

      if (!freeBucket && sumSize(t) > static_cast<int64_t>(static_cast<double>(n) * kEntriesPerBucket * 0.75)) {
        lock.unlock();
        resize(t, resizeGrow);
        continue;
      }

      const V zero{};
      auto [value, op] = std::invoke(f, zero, false);
      if (op != ComputeStore) return {V{}, false};
      auto* fresh = new entry{key, std::move(value)};
      if (freeBucket) {
        freeBucket->meta.store(freeBucket->meta.load() | (uint64_t(tag) << (8 * freeSlot)));
        freeBucket->entries[freeSlot].store(fresh);
      } else {
        auto* b = new bucket;
        b->meta.store(tag);
        b->entries[0].store(fresh);
        last->next.store(b);
      }
      lock.unlock();
      stripe(t, index).fetch_add(1);
      return {out(fresh->value), computeOnly};
    }
  }

  void resize(mapTable* known, mapResizeHint hint) {
    // Checked before the start swap, so a bad hint leaves the map usable.
    if (hint != resizeGrow && hint != resizeShrink && hint != resizeClear)
      throw FatalError(fmt::format("unexpected resize hint: {}", static_cast<int32_t>(hint)));
    if (hint == resizeShrink) {
      const size_t n = known->bucketsLen;
      if (growOnly || static_cast<int64_t>(n) == minTableLen ||
          sumSize(known) > static_cast<int64_t>(n * kEntriesPerBucket / 128))
        return;
    }
    const uint64_t c = resizeCtl.load();
    if (c & 32) {
      helpResize(c >> 5);
      return;
    }
    uint64_t idle = c & ~uint64_t(31);
    if (!resizeCtl.compare_exchange_strong(idle, idle + 32)) {
      helpResize(c >> 5);
      return;
    }
    const uint64_t s = c >> 5;

    mapTable* t = table.load();
    const size_t n = t->bucketsLen;
    mapTable* fresh = nullptr;
    switch (hint) {
      case resizeGrow:
        totalGrowths.fetch_add(1);
        fresh = newTable(2 * n, t->seed);
        break;
      case resizeShrink:
        if (!(minTableLen < static_cast<int64_t>(n) &&
              sumSize(t) <= static_cast<int64_t>(n * kEntriesPerBucket / 128))) {
          std::lock_guard l(resizeMu);
          resizeCtl.store((s + 2) << 5);
          resizeCond.notify_all();
          return;
        }
        totalShrinks.fetch_add(1);
        fresh = newTable(n / 2, t->seed);
        break;
      default:
        fresh = newTable(static_cast<size_t>(minTableLen), MakeSeed());
        break;
    }
    if (hint != resizeClear) {
      resizeIdx.store(0);
      nextTable.store(fresh);
      transfer(t, fresh);
    }
    while (resizeCtl.load() & 31) std::this_thread::yield();
    table.store(fresh);
    nextTable.store(nullptr);
    retireTable(t, hint == resizeClear);

    std::lock_guard l(resizeMu);
    for (;;) {
      uint64_t running = (s + 1) << 5;
      if (resizeCtl.compare_exchange_strong(running, (s + 2) << 5)) break;
      std::this_thread::yield();  // a late assistant is still inside transfer
    }
    resizeCond.notify_all();
  }

  void helpResize(uint64_t seq) {
    for (;;) {
      mapTable* t = table.load();
      mapTable* x = nextTable.load();
      if ((resizeCtl.load() >> 5) != seq) return;
      if (x && x != t) {
        uint64_t b = resizeCtl.load();
        while ((b >> 5) == seq && static_cast<int64_t>(b & 31) < resizeAssistLimit()) {
          if (resizeCtl.compare_exchange_weak(b, b + 1)) {
            transfer(t, x);
            resizeCtl.fetch_sub(1);
            break;
          }
        }
        waitForResize();
        return;
      }
      std::this_thread::yield();
    }
  }

  void waitForResize() {
    std::unique_lock l(resizeMu);
    resizeCond.wait(l, [this] { return (resizeCtl.load() & 32) == 0; });
  }

  void transfer(mapTable* from, mapTable* to) {
    const int64_t oldLen = static_cast<int64_t>(from->bucketsLen);
    const int64_t copyLen = std::min(oldLen, static_cast<int64_t>(to->bucketsLen));
    const int64_t chunk = std::max<int64_t>(64, (oldLen >> 3) / resizeAssistLimit());
    for (;;) {
      int64_t end = resizeIdx.fetch_add(chunk) + chunk;
      const int64_t start = std::max<int64_t>(end - chunk, 0);
      if (start >= copyLen) return;
      end = std::min(end, copyLen);
      int64_t moved = 0;
      for (int64_t i = start; i < end; ++i)
        for (int64_t j = i; j < oldLen; j += copyLen) moved += transferBucketUnsafe(&from->buckets[j], to);
      stripe(to, static_cast<size_t>(start)).fetch_add(moved);
    }
  }

  // Moves one old chain into a table nobody else sees yet; the index split of
  // transfer makes this worker the only writer of the destination buckets.
  int64_t transferBucketUnsafe(bucket* root, mapTable* to) {
    chainLock lock(root->mu);
    int64_t moved = 0;
    for (bucket* b = root; b; b = b->next.load()) {
      for (auto& slot : b->entries) {
        entry* e = slot.load();
        if (!e) continue;
        const uint64_t h = hash(to, e->key);
        appendToBucket(tagOf(h), e, rootOf(to, h));
        ++moved;
      }
    }
    return moved;
  }

  static void appendToBucket(uint8_t tag, entry* e, bucket* root) {
    constexpr auto relaxed = std::memory_order_relaxed;
    bucket* b = root;
    for (;;) {
      for (int i = 0; i < kEntriesPerBucket; ++i) {
        if (b->entries[i].load(relaxed)) continue;
        b->meta.store(b->meta.load(relaxed) | (uint64_t(tag) << (8 * i)), relaxed);
        b->entries[i].store(e, relaxed);
        return;
      }
      bucket* next = b->next.load(relaxed);
      if (!next) break;
      b = next;
    }
    auto* fresh = new bucket;
    fresh->meta.store(tag, relaxed);
    fresh->entries[0].store(e, relaxed);
    b->next.store(fresh, relaxed);
  }

  std::once_flag initOnce;
  std::atomic<int64_t> totalGrowths{0};
  std::atomic<int64_t> totalShrinks{0};
  std::atomic<mapTable*> table{nullptr};
  std::atomic<mapTable*> nextTable{nullptr};
  // bits 0-4: assisting workers; bits 5 and up: resize sequence, odd while
  // a resize runs.
  std::atomic<uint64_t> resizeCtl{0};
  std::mutex resizeMu;
  std::condition_variable resizeCond;
  std::atomic<int64_t> resizeIdx{0};
  int64_t minTableLen = 0;
  bool growOnly = false;
  [[no_unique_address]] Hash hasher;
  [[no_unique_address]] KeyEqual keyEqual;
};

}  // namespace krav::xsync
