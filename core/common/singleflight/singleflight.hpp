// Call coalescing: concurrent requests for the same key share one execution.
//
// Group<T>::Do is a coroutine: the first caller for a key runs the work on its
// own task, later callers suspend (no thread is blocked) until it finishes and
// all receive its value and error. With StoreResult the finished result stays
// under its key, a small memo of expensive loads, until Forget or Reset.
//
// An exception escaping the work function never takes the process down: it
// becomes a panic error (IsPanicError) that every caller of that call receives
// as its Err, the DoChan receivers included.
//
// Single<T> is a one-slot cell for plain (blocking) code: it coalesces builds
// and reuses a finished result for a period.
//
// With g++ 12, a capturing lambda written inside the co_await expression
// (co_await g.Do(key, [p] { ... })) is destroyed twice; put it in a named
// Func first.
//
// Ownership: a Group's state is shared with its running calls, so a Group may
// be destroyed while calls run; they finish and deliver to their callers.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

#include <concepts>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::singleflight {

// What a caller receives: the value, the error and whether the result went
// to more than one caller.
template <class T>
struct Result {
  T Val{};
  Error Err;
  bool Shared = false;
};

// Every panic error carries this marker (err.Is(ErrPanic())).
const Error& ErrPanic();
// The error standing for an exception of a coalesced call: its text is the
// value, an empty line and the stack text. valueErr is the value when the
// thrown value was itself an Error (empty otherwise).
Error NewPanicError(std::string_view value, Error valueErr, std::string_view stack);
bool IsPanicError(const Error& err) noexcept;
// The value of a panic error when that value was an Error; empty otherwise.
Error UnwrapPanic(const Error& err);
// The panic error for the exception being handled (call inside a catch).
Error CurrentPanicError(std::string_view where);

namespace detail {

// A one-shot latch that suspends coroutines, resumed on their own executors.
class Latch {
 public:
  awaitable<void> Wait();
  void Release();
  bool Released() const;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::vector<std::pair<Executor, asio::any_completion_handler<void()>>> waiters_;
};

}  // namespace detail

// The result slot of a DoChan caller; it receives its one result when the
// call finishes and keeps it (Receive may be called again). Hold the shared
// pointer while receiving.
template <class T>
class Chan {
 public:
  // The result, or the context's error when ctx ends first.
  awaitable<krav::Result<Result<T>>> Receive(ContextPtr ctx) {
    if (auto r = TryReceive()) co_return std::move(*r);
    if (ctx->Done()) co_return krav::Result<Result<T>>(ctx->Err());
    auto wake = wake_;
    Status woke = co_await wake->Acquire(ctx);
    if (auto r = TryReceive()) co_return std::move(*r);
    co_return krav::Result<Result<T>>(woke.ok() ? ctx->Err() : woke.error());
  }
  awaitable<Result<T>> Receive() {
    auto r = co_await Receive(Context::Background());
    co_return std::move(*r);
  }
  std::optional<Result<T>> TryReceive() const {
    std::lock_guard l(mu_);
    return r_;
  }

  // Not for callers: the group fills the chan.
  void Send(Result<T> r) {
    {
      std::lock_guard l(mu_);
      if (r_) return;
      r_ = std::move(r);
    }
    wake_->Release();
  }
  static std::shared_ptr<Chan> Make() { return std::make_shared<Chan>(); }

 private:
  mutable std::mutex mu_;
  std::optional<Result<T>> r_;
  std::shared_ptr<AsyncSemaphore> wake_ = std::make_shared<AsyncSemaphore>(0);
};

template <class T>
class Group {
  static_assert(std::default_initializable<T> && std::copy_constructible<T>,
                "coalesced values are default-constructible and copyable");

 public:
  using Func = std::function<awaitable<krav::Result<T>>()>;

  explicit Group(bool storeResult = false) : StoreResult(storeResult), st_(std::make_shared<State>()) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Keep finished results under their keys; fixed when the group is made.
  const bool StoreResult;

  // Runs or joins the call for key.
  awaitable<Result<T>> Do(std::string key, Func fn) {
    return DoImpl(st_, StoreResult, std::move(key), std::move(fn));
  }

  // Runs or joins the call for key on a task of its own; the chan receives
  // this caller's result. A stored result (StoreResult) is delivered at once.
  std::shared_ptr<Chan<T>> DoChan(std::string key, Func fn) {
    auto ch = Chan<T>::Make();
    std::shared_ptr<Call> c;
    {
      std::lock_guard l(st_->mu);
      if (!st_->m) st_->m.emplace();
      auto it = st_->m->find(key);
      if (it != st_->m->end()) {
        ++it->second->dups;
        if (!it->second->wg.Released()) {
          it->second->chans.push_back(ch);
          return ch;
        }
        ch->Send(Result<T>{it->second->val, it->second->err, true});
        return ch;
      }
      c = std::make_shared<Call>();
      c->chans.push_back(ch);
      st_->m->emplace(key, c);
    }
    Spawn(RunChan(st_, StoreResult, std::move(key), std::move(fn), std::move(c)), "singleflight call");
    return ch;
  }

  // Detaches key from its call; the next Do starts a new one. A running call
  // still delivers to the callers that joined it.
  void Forget(const std::string& key) {
    std::lock_guard l(st_->mu);
    if (st_->m) st_->m->erase(key);
  }

  // Detaches every key.
  void Reset() {
    std::lock_guard l(st_->mu);
    st_->m.reset();
  }

 private:
  struct Call {
    detail::Latch wg;
    T val{};
    Error err;
    int dups = 0;  // guarded by State::mu
    std::vector<std::shared_ptr<Chan<T>>> chans;
  };
  struct State {
    std::mutex mu;
    std::optional<std::unordered_map<std::string, std::shared_ptr<Call>>> m;
  };

  static awaitable<Result<T>> DoImpl(std::shared_ptr<State> st, bool storeResult, std::string key,
                                     Func fn) {
    std::shared_ptr<Call> c;
    bool joined = false;
    {
      std::lock_guard l(st->mu);
      if (!st->m) st->m.emplace();
      auto it = st->m->find(key);
      if (it != st->m->end()) {
        c = it->second;
        ++c->dups;
        joined = true;
      } else {
        c = std::make_shared<Call>();
        st->m->emplace(key, c);
      }
    }
    if (joined) {
      co_await c->wg.Wait();
      co_return Result<T>{c->val, c->err, true};
    }
    co_await DoCall(st, storeResult, key, fn, c);
    std::unique_lock l(st->mu);
    // Nobody joined, and nobody can now (the key left the map): the value
    // is this caller's alone and moves out instead of being copied.
    if (c->dups == 0 && !storeResult) {
      Result<T> out{std::move(c->val), std::move(c->err), false};
      l.unlock();
      co_return out;
    }
    const bool shared = c->dups > 0;
    l.unlock();
    co_return Result<T>{c->val, c->err, shared};
  }

  static awaitable<void> RunChan(std::shared_ptr<State> st, bool storeResult, std::string key, Func fn,
                                 std::shared_ptr<Call> c) {
    co_await DoCall(st, storeResult, key, fn, c);
  }

  // Runs the work, records its outcome and delivers it.
  static awaitable<void> DoCall(std::shared_ptr<State> st, bool storeResult, const std::string& key,
                                const Func& fn, std::shared_ptr<Call> c) {
    krav::Result<T> r;
    Error panic;
    try {
      if (!fn) throw std::bad_function_call();
      r = co_await fn();
    } catch (...) {
      panic = CurrentPanicError("the call for key \"" + key + "\"");
    }
    std::lock_guard l(st->mu);
    if (panic) {
      c->err = std::move(panic);
    } else if (r.ok()) {
      c->val = std::move(*r);
    } else {
      c->err = r.error();
    }
    c->wg.Release();
    if (st->m && !storeResult) {
      auto it = st->m->find(key);
      if (it != st->m->end() && it->second == c) st->m->erase(it);
    }
    for (auto& ch : c->chans) ch->Send(Result<T>{c->val, c->err, c->dups > 0});
    c->chans.clear();
  }

  std::shared_ptr<State> st_;
};

// A coalescing cell over one result with a reuse period.
//
// Do is blocking, for plain code: its one user builds from a quick system
// look-up (the interface list), and waiting callers block only for the rest
// of that build. Do not call it with a slow build from a coroutine on the
// runtime's threads. A build that calls Do on its own cell gets an error
// instead of a deadlock.
template <class T>
class Single {
  static_assert(std::default_initializable<T> && std::copy_constructible<T>,
                "cell values are default-constructible and copyable");

 public:
  using Build = std::function<krav::Result<T>()>;
  using NowFunc = std::function<TimePoint()>;

  explicit Single(Clock::duration reuse, NowFunc now = nullptr)
      : reuse_(reuse), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // A stored result younger than the reuse period (shared), the result of the
  // running build (shared), or the result of a build run by this caller (not
  // shared), which is stored unless Reset came meanwhile.
  Result<T> Do(const Build& build) {
    std::unique_lock l(mu_);
    if (stored_ && now() - storedAt_ < reuse_) return Result<T>{stored_->Val, stored_->Err, true};
    if (running_) {
      if (running_->builder == std::this_thread::get_id())
        return Result<T>{T{}, Error::New("singleflight: Do called from its own build"), false};
      auto b = running_;
      cv_.wait(l, [&] { return b->done; });
      return Result<T>{b->res.Val, b->res.Err, true};
    }
    auto b = std::make_shared<Running>();
    b->builder = std::this_thread::get_id();
    running_ = b;
    l.unlock();

    Result<T> res;
    try {
      if (!build) throw std::bad_function_call();
      krav::Result<T> r = build();
      if (r.ok())
        res.Val = std::move(*r);
      else
        res.Err = r.error();
    } catch (...) {
      res.Err = CurrentPanicError("the build of a Single cell");
    }

    l.lock();
    b->res = res;
    b->done = true;
    if (running_ == b) {
      running_.reset();
      stored_ = res;
      storedAt_ = now();
    }
    l.unlock();
    cv_.notify_all();
    return res;
  }

  // Drops the stored result and forgets a running build (its waiters still
  // get its result; it is not stored).
  void Reset() {
    std::lock_guard l(mu_);
    stored_.reset();
    running_.reset();
  }

 private:
  struct Running {
    std::thread::id builder;
    bool done = false;
    Result<T> res;
  };

  TimePoint now() const { return now_ ? now_() : Clock::now(); }

  const Clock::duration reuse_;
  const NowFunc now_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> stored_;
  TimePoint storedAt_{};
  std::shared_ptr<Running> running_;
};

}  // namespace krav::singleflight
