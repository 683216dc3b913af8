// A thread-safe LRU cache with optional size bound and lazy expiry.
//
// Entries sit in a recency list (front = least recently used) indexed by a
// hash map. Expiry times are whole seconds since the Unix epoch; no timer runs,
// expired entries go only inside the cache's own operations (a lookup that
// finds one, or the purge of expired entries at the front after a store).
// Expiry is enforced only with an age (WithAge > 0) and without WithStale.
//
// Every operation holds the cache's lock for its whole run, including the
// eviction callback, the constructor of GetOrStore and the function of
// Compute. Those must not use the same cache: doing so throws ReentryError
// instead of deadlocking.
//
// Ownership: the cache owns its entries; values are stored and handed out by
// copy, so a V that is a shared pointer shares its record with the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace krav::lru {

using WallClock = std::chrono::system_clock;
using NowFunc = std::function<WallClock::time_point()>;

// The settings every cache shares, whatever its key and value types.
struct Settings {
  int64_t maxAge = 0;   // seconds given to entries by Set; > 0 enables expiry
  int64_t maxSize = 0;  // > 0: most entries held
  bool updateAgeOnGet = false;
  bool staleReturn = false;
  NowFunc now;  // wall clock; empty means the system clock (tests inject one)
};

// An option of New. Options are applied in the order given.
struct Option {
  std::function<void(Settings&)> apply;
};

inline Option WithSize(int64_t count) {
  return {[count](Settings& s) { s.maxSize = count; }};
}
inline Option WithAge(int64_t seconds) {
  return {[seconds](Settings& s) { s.maxAge = seconds; }};
}
inline Option WithStale(bool stale) {
  return {[stale](Settings& s) { s.staleReturn = stale; }};
}
inline Option WithUpdateAgeOnGet() {
  return {[](Settings& s) { s.updateAgeOnGet = true; }};
}
// Replaces the wall clock (for tests).
inline Option WithClock(NowFunc now) {
  return {[now = std::move(now)](Settings& s) { s.now = now; }};
}

template <class K, class V>
using EvictCallback = std::function<void(const K&, const V&)>;

// The eviction-callback option; WithEvict(fn) with fn(const K&, const V&).
template <class F>
struct EvictOption {
  F fn;
};
template <class F>
EvictOption<std::decay_t<F>> WithEvict(F&& fn) {
  return {std::forward<F>(fn)};
}

// Thrown when a callback run under the lock uses the same cache again.
class ReentryError : public std::logic_error {
 public:
  ReentryError() : std::logic_error("lru: cache used from its own callback") {}
};

template <class K, class V, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
class LruCache {
  static_assert(std::is_default_constructible_v<V> && std::is_copy_constructible_v<V>,
                "cache values are default-constructible and copyable");

  struct Entry {
    const K* key;  // points at the key inside the map node (stable)
    V value;
    int64_t expires;
  };
  using List = std::list<Entry>;
  using Map = std::unordered_map<K, typename List::iterator, Hash, KeyEq>;

 public:
  using TimePoint = WallClock::time_point;

  template <class... Opts>
  explicit LruCache(Opts&&... opts) {
    (apply(std::forward<Opts>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // (value, found); the default V when not found.
  std::pair<V, bool> Get(const K& key) {
    Locked l(*this);
    int64_t now = nowOnce();
    auto it = get(key, now);
    if (it == lru_.end()) return {V{}, false};
    return {it->value, true};
  }

  // (value, expiry, found); the default V and TimePoint{} when not found.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    Locked l(*this);
    int64_t now = nowOnce();
    auto it = get(key, now);
    if (it == lru_.end()) return {V{}, TimePoint{}, false};
    return {it->value, toTimePoint(it->expires), true};
  }

  // Whether the key is indexed; no expiry check, no recency move.
  bool Exist(const K& key) {
    Locked l(*this);
    return cache_.find(key) != cache_.end();
  }

  void Set(const K& key, V value) {
    Locked l(*this);
    int64_t now = nowOnce();
    set(key, std::move(value), now);
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    Locked l(*this);
    int64_t now = nowOnce();
    store(key, std::move(value),
          std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count(), now);
  }

  // (existing value, true), or (constructor(), false) after storing it as Set does.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    Locked l(*this);
    int64_t now = nowOnce();
    auto it = get(key, now);
    if (it != lru_.end()) return {it->value, true};
    V v = std::forward<F>(constructor)();
    set(key, v, now);
    return {std::move(v), false};
  }

  // fn(const V& old, bool loaded) -> std::pair<V, bool /*delete*/>.
  // Gives (new value, true), or (default V, false) when fn asked for deletion.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    Locked l(*this);
    int64_t now = nowOnce();
    auto it = get(key, now);
    const bool loaded = it != lru_.end();
    static const V empty{};
    auto [nv, del] = std::forward<F>(fn)(loaded ? it->value : empty, loaded);
    if (del) {
      if (loaded) remove(it);
      return {V{}, false};
    }
    set(key, nv, now);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    Locked l(*this);
    auto mit = cache_.find(key);
    if (mit != cache_.end()) remove(mit->second);
  }

  // Drops every entry without callbacks; the options stay.
  void Clear() {
    Locked l(*this);
    cache_ = Map();
    lru_ = List();
  }

  // Replaces target's entries with copies of this cache's, in the same
  // recency order. The target keeps its options and is not trimmed.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    LockedPair l(*this, target);
    Map m;
    List list;
    m.reserve(cache_.size());
    for (const Entry& e : lru_) {
      auto [mit, inserted] = m.try_emplace(*e.key);
      list.push_back(Entry{&mit->first, e.value, e.expires});
      mit->second = std::prev(list.end());
    }
    target.cache_ = std::move(m);
    target.lru_ = std::move(list);
  }

 private:
  using Iter = typename List::iterator;

  void apply(const Option& o) {
    if (o.apply) o.apply(s_);
  }
  template <class F>
  void apply(const EvictOption<F>& o) {
    onEvict_ = o.fn;
  }

  bool enforced() const noexcept { return s_.maxAge > 0 && !s_.staleReturn; }

  // The clock is read at most once per operation, and only when needed.
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
  int64_t nowOnce() const { return kNoTime; }
  int64_t now(int64_t& cached) const {
    if (cached == kNoTime) {
      auto t = s_.now ? s_.now() : WallClock::now();
      cached = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
      if (cached == kNoTime) ++cached;
    }
    return cached;
  }

  static int64_t addSat(int64_t a, int64_t b) noexcept {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
    return r;
  }

  static TimePoint toTimePoint(int64_t secs) noexcept {
    using D = TimePoint::duration;
    constexpr int64_t maxSecs =
        std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
    constexpr int64_t minSecs =
        std::chrono::duration_cast<std::chrono::seconds>(D::min()).count();
    if (secs >= maxSecs) return TimePoint::max();
    if (secs <= minSecs) return TimePoint::min();
    return TimePoint(std::chrono::duration_cast<D>(std::chrono::seconds(secs)));
  }

  Iter get(const K& key, int64_t& nowc) {
    auto mit = cache_.find(key);
    if (mit == cache_.end()) return lru_.end();
    Iter it = mit->second;
    if (enforced() && now(nowc) >= it->expires) {
      remove(it);
      purge(nowc);
      return lru_.end();
    }
    if (std::next(it) != lru_.end()) lru_.splice(lru_.end(), lru_, it);
    if (s_.maxAge > 0 && s_.updateAgeOnGet) it->expires = addSat(now(nowc), s_.maxAge);
    return it;
  }

  void set(const K& key, V value, int64_t& nowc) {
    int64_t expires = s_.maxAge > 0 ? addSat(now(nowc), s_.maxAge) : 0;
    store(key, std::move(value), expires, nowc);
  }

  void store(const K& key, V value, int64_t expires, int64_t& nowc) {
    auto [mit, inserted] = cache_.try_emplace(key);
    if (!inserted) {
      Iter it = mit->second;
      if (std::next(it) != lru_.end()) lru_.splice(lru_.end(), lru_, it);
      it->value = std::move(value);
      it->expires = expires;
    } else {
      try {
        lru_.push_back(Entry{&mit->first, std::move(value), expires});
      } catch (...) {
        cache_.erase(mit);
        throw;
      }
      mit->second = std::prev(lru_.end());
      if (s_.maxSize > 0 && static_cast<uint64_t>(lru_.size()) > static_cast<uint64_t>(s_.maxSize))
        remove(lru_.begin());
    }
    purge(nowc);
  }

  void purge(int64_t& nowc) {
    if (!enforced()) return;
    while (!lru_.empty() && now(nowc) >= lru_.front().expires) remove(lru_.begin());
  }

  void remove(Iter it) {
    // The extracted node keeps the key alive for the callback.
    auto node = cache_.extract(*it->key);
    V value = std::move(it->value);
    lru_.erase(it);
    if (onEvict_) onEvict_(node.key(), value);
  }

  // The lock, with a check that a callback does not re-enter the cache (a
  // second lock on the same thread would deadlock).
  class Locked {
   public:
    explicit Locked(LruCache& c) : c_(c) {
      const auto self = std::this_thread::get_id();
      if (c_.owner_.load(std::memory_order_relaxed) == self) throw ReentryError();
      c_.mu_.lock();
      c_.owner_.store(self, std::memory_order_relaxed);
    }
    ~Locked() {
      c_.owner_.store(std::thread::id(), std::memory_order_relaxed);
      c_.mu_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    LruCache& c_;
  };
  // Both locks at once, in an order that cannot deadlock.
  class LockedPair {
   public:
    LockedPair(LruCache& a, LruCache& b) : a_(a), b_(b) {
      const auto self = std::this_thread::get_id();
      if (a_.owner_.load(std::memory_order_relaxed) == self ||
          b_.owner_.load(std::memory_order_relaxed) == self)
        throw ReentryError();
      std::lock(a_.mu_, b_.mu_);
      a_.owner_.store(self, std::memory_order_relaxed);
      b_.owner_.store(self, std::memory_order_relaxed);
    }
    ~LockedPair() {
      a_.owner_.store(std::thread::id(), std::memory_order_relaxed);
      b_.owner_.store(std::thread::id(), std::memory_order_relaxed);
      b_.mu_.unlock();
      a_.mu_.unlock();
    }
    LockedPair(const LockedPair&) = delete;
    LockedPair& operator=(const LockedPair&) = delete;

   private:
    LruCache& a_;
    LruCache& b_;
  };

  Settings s_;
  EvictCallback<K, V> onEvict_;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  Map cache_;
  List lru_;
};

// A new cache with the options applied in order.
template <class K, class V, class... Opts>
std::unique_ptr<LruCache<K, V>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace krav::lru
