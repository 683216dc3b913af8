// The coroutine vocabulary of the controller: steps are QCoro tasks on the
// interface thread; one-shot completions stand for "the connection", "the
// reply to this id" and the like; every wait that has a limit runs its
// timer through the state facility's Scheduler, so tests drive the clock.
#pragma once

#include "state/state.hpp"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarvix::core {

template <class T>
class Completion;

namespace detail {
template <class T>
struct CompletionState {
  std::optional<T> value;
  std::vector<std::function<void()>> waiters;
};
}  // namespace detail

// A value that arrives once. Copies share it. Waiters are resumed in the
// call that completes it, in the order they began to wait.
template <class T>
class Completion {
 public:
  Completion() : s_(std::make_shared<detail::CompletionState<T>>()) {}

  bool isCompleted() const { return s_->value.has_value(); }
  // False when it was completed before (the value stays the first one).
  bool complete(T value) {
    if (s_->value) return false;
    s_->value = std::move(value);
    auto waiters = std::move(s_->waiters);
    s_->waiters.clear();
    for (auto& w : waiters) w();
    return true;
  }
  const T* value() const { return s_->value ? &*s_->value : nullptr; }
  // Runs fn once completed (now, when it already is).
  void onDone(std::function<void()> fn) const {
    if (s_->value) fn();
    else s_->waiters.push_back(std::move(fn));
  }
  bool sameAs(const Completion& o) const { return s_ == o.s_; }

  struct Awaiter {
    Completion c;
    bool await_ready() const noexcept { return c.isCompleted(); }
    void await_suspend(std::coroutine_handle<> h) const { c.onDone([h] { h.resume(); }); }
    T await_resume() const { return *c.value(); }
  };
  Awaiter operator co_await() const { return Awaiter{*this}; }

 private:
  std::shared_ptr<detail::CompletionState<T>> s_;
};

// Waits for the completion at most `limit`; none when the time ran out.
template <class T>
struct TimedWait {
  Completion<T> c;
  state::Scheduler* scheduler;
  std::chrono::microseconds limit;

  bool await_ready() const noexcept { return c.isCompleted(); }
  void await_suspend(std::coroutine_handle<> h) const {
    auto fired = std::make_shared<bool>(false);
    auto timer = std::make_shared<state::Scheduler::TimerId>(0);
    auto* s = scheduler;
    *timer = s->startTimer(limit, [fired, h] {
      if (*fired) return;
      *fired = true;
      h.resume();
    });
    c.onDone([fired, timer, s, h] {
      if (*fired) return;
      *fired = true;
      s->cancelTimer(*timer);
      h.resume();
    });
  }
  std::optional<T> await_resume() const {
    if (const T* v = c.value()) return *v;
    return std::nullopt;
  }
};

template <class T>
TimedWait<T> waitFor(const Completion<T>& c, state::Scheduler& s, std::chrono::microseconds limit) {
  return TimedWait<T>{c, &s, limit};
}

// Resumes after the delay.
struct Sleep {
  state::Scheduler* scheduler;
  std::chrono::microseconds delay;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    scheduler->startTimer(delay, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};
inline Sleep sleepFor(state::Scheduler& s, std::chrono::microseconds d) { return Sleep{&s, d}; }

// The completion of a task: for callers that keep the outcome of a step
// they started without waiting.
template <class T>
Completion<T> completionOf(QCoro::Task<T> task) {
  Completion<T> done;
  [](QCoro::Task<T> t, Completion<T> d) -> QCoro::Task<void> { d.complete(co_await std::move(t)); }(std::move(task),
                                                                                                     done);
  return done;
}

// Starts the task and lets it run on without a holder.
template <class T>
void detach(QCoro::Task<T> task) {
  [](QCoro::Task<T> t) -> QCoro::Task<void> { co_await std::move(t); }(std::move(task));
}

}  // namespace tarvix::core
