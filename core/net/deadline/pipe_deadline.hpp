// The deadline signal of the core's own connections, and the two small
// waiting tools it is built from.
//
// A coroutine that waits for "whichever comes first" (a result, a close, a
// deadline) holds one Wakeup, subscribes it to everything it waits for,
// checks its conditions and then suspends on it. Whoever changes a
// condition notifies the subscribed wake-ups; the coroutine is resumed on
// its own executor by asio::post, never inline and never on a blocked
// thread. Spurious wake-ups are allowed, so waiters always loop.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"

#include <boost/asio/cancellation_state.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace krav::net::deadline {

// A one-shot wake-up of one waiting coroutine; safe to notify from any thread.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  static std::shared_ptr<Wakeup> New() { return std::make_shared<Wakeup>(); }

  // Resumes the waiter (or makes its next Wait return at once).
  void Notify();
  // Suspends until Notify. A cancellation of the awaiting task also resumes
  // it; the caller tells that case apart with Cancelled().
  awaitable<void> Wait();

 private:
  template <class Handler>
  void Park(Handler handler);

  std::mutex mu_;
  bool notified_ = false;
  std::optional<asio::any_completion_handler<void()>> handler_;
  Executor ex_;  // where the waiter resumes
};

// Whether the task was asked to stop (WithContext's cancellation). Test it
// with `Cancelled(co_await asio::this_coro::cancellation_state)`: once a
// task is cancelled, co_await of any other awaitable throws.
bool Cancelled(const asio::cancellation_state& cs);

// A list of wake-ups that one state change notifies.
class WaiterList {
 public:
  void Add(const std::shared_ptr<Wakeup>& w);
  void Remove(const std::shared_ptr<Wakeup>& w);
  void NotifyAll();
  bool Empty() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// An event closed once; any number of coroutines wait on it.
class Event {
 public:
  bool Closed() const;
  // Idempotent; from any thread.
  void Close();
  // Notified on Close (at once when already closed).
  void Subscribe(const std::shared_ptr<Wakeup>& w);
  void Unsubscribe(const std::shared_ptr<Wakeup>& w);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

using EventPtr = std::shared_ptr<Event>;

// Subscribes a wake-up for the life of the guard, on every way out.
class Subscription {
 public:
  Subscription() = default;
  Subscription(EventPtr e, std::shared_ptr<Wakeup> w);
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  const EventPtr& event() const { return e_; }

 private:
  EventPtr e_;
  std::shared_ptr<Wakeup> w_;
};

// The deadline signal: an event closed when the deadline passes, replaced by
// a fresh open one when a deadline is set again after it passed. Set may be
// called from any thread; a runtime alarm only closes the event.
class PipeDeadline {
 public:
  PipeDeadline();
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // TimePoint{} clears the deadline.
  void Set(TimePoint t);
  // The current event; holders keep seeing it closed after a later Set.
  EventPtr Wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace krav::net::deadline
