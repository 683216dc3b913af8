// Call coalescing over one computation with a reuse window.
//
// Single<T>::Do is a coroutine: the first caller runs fn, callers that come
// while it runs suspend (no thread is blocked) and receive its outcome, and
// callers within the window after it finished receive the stored outcome
// without running anything. Reset forgets both the running call and the
// stored outcome; a call that is still running then finishes for its own
// waiters but is not stored.
//
// An exception escaping fn becomes a panic error (singleflight's) that the
// runner and every waiter receive; it is not stored, so the next caller runs
// fn again.
//
// With g++ 12, a capturing lambda written inside the co_await expression is
// destroyed twice; put it in a named Func first.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/result.hpp"
#include "common/singleflight/singleflight.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace krav::singledo {

// What a caller receives. Shared is false only for the caller that ran fn.
template <class T>
struct Outcome {
  T Val{};
  Error Err;
  bool Shared = false;
};

template <class T>
class Single {
  static_assert(std::default_initializable<T> && std::copy_constructible<T>,
                "coalesced values are default-constructible and copyable");

 public:
  using Func = std::function<awaitable<krav::Result<T>>()>;
  using NowFunc = std::function<TimePoint()>;

  // wait: how long a finished outcome is handed out again; zero shares only
  // overlapping calls. now replaces the monotonic clock (tests).
  explicit Single(Clock::duration wait, NowFunc now = nullptr)
      : st_(std::make_shared<State>(wait, std::move(now))) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  awaitable<Outcome<T>> Do(Func fn) { return DoImpl(st_, std::move(fn)); }

  void Reset() {
    std::lock_guard l(st_->mux);
    st_->call.reset();
    st_->result.reset();
  }

 private:
  struct Call {
    singleflight::detail::Latch wg;
    T val{};
    Error err;
  };
  struct Stored {
    T Val{};
    Error Err;
    TimePoint Time{};
  };
  struct State {
    State(Clock::duration w, NowFunc n) : wait(w), now(std::move(n)) {}
    TimePoint Now() const { return now ? now() : Clock::now(); }

    const Clock::duration wait;
    const NowFunc now;
    std::mutex mux;
    std::shared_ptr<Call> call;
    std::optional<Stored> result;
  };

  // The state is shared with running calls, so the owner may go away while
  // one runs.
  static awaitable<Outcome<T>> DoImpl(std::shared_ptr<State> st, Func fn) {
    std::shared_ptr<Call> c;
    bool runner = false;
    {
      std::lock_guard l(st->mux);
      if (st->result && st->Now() - st->result->Time < st->wait)
        co_return Outcome<T>{st->result->Val, st->result->Err, true};
      st->result.reset();
      if (!st->call) {
        st->call = std::make_shared<Call>();
        runner = true;
      }
      c = st->call;
    }
    if (!runner) {
      co_await c->wg.Wait();
      co_return Outcome<T>{c->val, c->err, true};
    }

    krav::Result<T> r;
    bool panicked = false;
    try {
      if (!fn) throw std::bad_function_call();
      r = co_await fn();
    } catch (...) {
      panicked = true;
      r = krav::Result<T>(singleflight::CurrentPanicError("a coalesced call"));
    }
    if (r.ok())
      c->val = std::move(*r);
    else
      c->err = r.error();
    c->wg.Release();
    {
      std::lock_guard l(st->mux);
      if (st->call == c) {
        st->call.reset();
        if (!panicked) st->result = Stored{c->val, c->err, st->Now()};
      }
    }
    co_return Outcome<T>{c->val, c->err, false};
  }

  std::shared_ptr<State> st_;
};

}  // namespace krav::singledo
