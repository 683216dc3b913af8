// A small publish-subscribe broadcast: every item published reaches every
// current subscriber, each through its own bounded queue.
//
// Publishing never waits. A subscriber whose queue is full loses the new item
// (and only that subscriber: its drop count goes up), so a reader that stalls
// cannot hold up the publishers or the other readers. Items are handed to all
// queues under the observable's lock, so every subscriber sees them in the
// order of the Publish calls.
//
// Subscriptions are shared_ptrs: the observable keeps one while subscribed,
// the reader keeps its own, and the queue lives until both let go.
//
// This header stays free of Asio; subscription_async.hpp has the coroutine
// receive, built on the waiter hook below.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace krav::log {

inline constexpr size_t kSubscriberCapacity = 200;

// What Pop and Receive give once a subscription is closed and drained.
inline const Error& ErrSubscriptionClosed() {
  static const Error& e = *new Error(Error::New("subscription is closed", ErrorKind::Closed));
  return e;
}

inline const Error& ErrObservableClosed() {
  static const Error& e = *new Error(Error::New("observable is closed", ErrorKind::Closed));
  return e;
}

template <class T>
class Subscriber {
 public:
  using WaiterId = uint64_t;

  explicit Subscriber(size_t capacity = kSubscriberCapacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Queues an item unless the queue is full or closed; false when dropped.
  bool Offer(T item) {
    std::vector<std::pair<WaiterId, std::function<void()>>> woken;
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      if (buf_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      buf_.push_back(std::move(item));
      woken.swap(waiters_);
    }
    cv_.notify_one();
    for (auto& w : woken) w.second();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard l(mu_);
    return PopLocked();
  }

  // Waits up to timeout for an item. Fails with ErrTimeout() when none came
  // and with ErrSubscriptionClosed() once closed and drained. For plain
  // threads only: it blocks the caller.
  Result<T> Pop(std::chrono::nanoseconds timeout) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !buf_.empty() || closed_; })) return ErrTimeout();
    if (auto v = PopLocked()) return std::move(*v);
    return ErrSubscriptionClosed();
  }

  // Registers fn to run once when an item arrives or the subscription closes.
  // Gives 0 without registering when either is already the case. fn runs on
  // the publishing thread: it must be quick and must not block (posting a
  // resumption is what it is for).
  WaiterId AddWaiter(std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (!buf_.empty() || closed_) return 0;
    WaiterId id = next_waiter_++;
    waiters_.emplace_back(id, std::move(fn));
    return id;
  }

  // True when the waiter was still registered (so it will never run).
  bool RemoveWaiter(WaiterId id) {
    std::lock_guard l(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](auto& w) { return w.first == id; });
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    return true;
  }

  // Closes the queue once; items already queued can still be read.
  void Close() {
    std::vector<std::pair<WaiterId, std::function<void()>>> woken;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      woken.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : woken) w.second();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Closed and drained: nothing more will come.
  bool Done() const {
    std::lock_guard l(mu_);
    return closed_ && buf_.empty();
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return buf_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Items lost because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::optional<T> PopLocked() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> buf_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::vector<std::pair<WaiterId, std::function<void()>>> waiters_;
  WaiterId next_waiter_ = 1;
};

template <class T>
using Subscription = std::shared_ptr<Subscriber<T>>;

template <class T>
class Observable {
 public:
  explicit Observable(size_t capacity = kSubscriberCapacity) : capacity_(capacity) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  ~Observable() { Close(); }

  // Fails with "observable is closed" after Close.
  Result<Subscription<T>> Subscribe() {
    std::lock_guard l(mu_);
    if (done_) return ErrObservableClosed();
    auto sub = std::make_shared<Subscriber<T>>(capacity_);
    listeners_.push_back(sub);
    count_.store(listeners_.size(), std::memory_order_relaxed);
    return sub;
  }

  // Removes and closes the subscription; unknown or already removed ones are
  // ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub) return;
    std::lock_guard l(mu_);
    auto it = std::find(listeners_.begin(), listeners_.end(), sub);
    if (it == listeners_.end()) return;
    listeners_.erase(it);
    count_.store(listeners_.size(), std::memory_order_relaxed);
    sub->Close();
  }

  // Hands item to every subscriber without waiting; false after Close.
  bool Publish(T item) {
    std::lock_guard l(mu_);
    if (done_) return false;
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (i + 1 == listeners_.size())
        listeners_[i]->Offer(std::move(item));
      else
        listeners_[i]->Offer(item);
    }
    return true;
  }

  // Ends the broadcast: every subscriber is closed (once) and later
  // Subscribe calls fail.
  void Close() {
    std::vector<Subscription<T>> closing;
    {
      std::lock_guard l(mu_);
      if (done_) return;
      done_ = true;
      closing.swap(listeners_);
      count_.store(0, std::memory_order_relaxed);
    }
    for (auto& s : closing) s->Close();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return done_;
  }
  // Readable without the lock, for a cheap "anyone listening?" check.
  size_t SubscriberCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Subscription<T>> listeners_;
  std::atomic<size_t> count_{0};
  bool done_ = false;
};

template <class T>
std::shared_ptr<Observable<T>> NewObservable(size_t capacity = kSubscriberCapacity) {
  return std::make_shared<Observable<T>>(capacity);
}

}  // namespace krav::log
