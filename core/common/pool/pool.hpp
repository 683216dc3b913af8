// Pool<T>: reusable objects (idle connections) with a bounded idle queue, a
// maximum idle age and an eviction function that disposes of dropped items.
//
// Pool is a copyable handle; when the last handle (or a running GetContext)
// lets go, every idle item is evicted. Taking and putting never wait: the
// queue's mutex is held only to push or pop, and the factory and evict run on
// the caller's task outside it.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace krav::pool {

template <class T>
using Factory = std::function<awaitable<Result<T>>(ContextPtr)>;
using NowFunc = std::function<TimePoint()>;

struct AgeOption {
  std::int64_t ms;
};
struct SizeOption {
  std::size_t size;
};
template <class F>
struct EvictOption {
  F fn;
};
struct ClockOption {
  NowFunc now;
};

// Idle items older than ms milliseconds are evicted when taken; 0: no limit.
inline AgeOption WithAge(std::int64_t ms) { return {ms}; }
// At most size idle items (10 by default).
inline SizeOption WithSize(std::size_t size) { return {size}; }
// Disposes of items the pool drops.
template <class F>
EvictOption<F> WithEvict(F fn) {
  return {std::move(fn)};
}
// The clock of idle ages (steady clock by default); for tests.
inline ClockOption WithClock(NowFunc now) { return {std::move(now)}; }

template <class T>
class Pool {
 public:
  template <class... Opts>
  explicit Pool(Factory<T> factory, Opts&&... opts) : p_(std::make_shared<State>()) {
    p_->factory = std::move(factory);
    (Apply(std::forward<Opts>(opts)), ...);
  }

  awaitable<Result<T>> GetContext(ContextPtr ctx) const { return DoGet(p_, std::move(ctx)); }
  awaitable<Result<T>> Get() const { return DoGet(p_, Context::Background()); }

  void Put(T item) const {
    auto& s = *p_;
    {
      std::lock_guard lock(s.mu);
      if (s.ch.size() < s.size) {
        s.ch.push_back(Entry{std::move(item), s.Now()});
        return;
      }
    }
    if (s.evict) s.evict(std::move(item));
  }

  // Idle items in the queue.
  std::size_t Idle() const {
    std::lock_guard lock(p_->mu);
    return p_->ch.size();
  }

 private:
  struct Entry {
    T elm;
    TimePoint time;
  };

  struct State {
    std::mutex mu;
    std::deque<Entry> ch;
    std::size_t size = 10;
    Factory<T> factory;
    std::function<void(T)> evict;
    std::int64_t maxAge = 0;
    NowFunc now;

    TimePoint Now() const { return now ? now() : Clock::now(); }

    std::optional<Entry> TryTake() {
      std::lock_guard lock(mu);
      if (ch.empty()) return std::nullopt;
      std::optional<Entry> e(std::move(ch.front()));
      ch.pop_front();
      return e;
    }

    // recycle: the last holder let go.
    ~State() {
      while (!ch.empty()) {
        Entry e = std::move(ch.front());
        ch.pop_front();
        if (evict) {
          try {
            evict(std::move(e.elm));
          } catch (...) {
            // One failing disposal must not keep the others alive.
          }
        }
      }
    }
  };

  void Apply(AgeOption o) { p_->maxAge = o.ms; }
  void Apply(SizeOption o) {
    p_->size = o.size;
    p_->ch.clear();
  }
  template <class F>
  void Apply(EvictOption<F> o) {
    p_->evict = std::function<void(T)>(std::move(o.fn));
  }
  void Apply(ClockOption o) { p_->now = std::move(o.now); }

  // A free coroutine holding the state, so the pool outlives a pending call.
  static awaitable<Result<T>> DoGet(std::shared_ptr<State> s, ContextPtr ctx) {
    const TimePoint now = s->Now();
    for (;;) {
      std::optional<Entry> e = s->TryTake();
      if (!e) break;
      if (s->maxAge != 0 &&
          std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count() > s->maxAge) {
        if (s->evict) s->evict(std::move(e->elm));
        continue;
      }
      co_return Result<T>(std::move(e->elm));
    }
    if (!s->factory) co_return Result<T>(Error::New("pool: no factory"));
    co_return co_await s->factory(std::move(ctx));
  }

  std::shared_ptr<State> p_;
};

template <class T, class... Opts>
Pool<T> New(Factory<T> factory, Opts&&... opts) {
  return Pool<T>(std::move(factory), std::forward<Opts>(opts)...);
}

}  // namespace krav::pool
