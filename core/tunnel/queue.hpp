// A bounded queue with one waiting consumer: producers never wait (a full or
// closed queue refuses), the consumer suspends until an item or the close.
#pragma once

#include "common/async.hpp"

#include <boost/asio/async_result.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace krav::tunnel {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False, with item untouched, when the queue is full or closed.
  bool TryPush(T& item) {
    std::function<void()> wake;
    {
      std::lock_guard l(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
    return true;
  }

  // The next item; nullopt once the queue is closed. One consumer at a time.
  awaitable<std::optional<T>> Pop() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_) co_return std::nullopt;
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
      }
      co_await Wait(this);
    }
  }

  // Moves up to max queued items onto out without waiting (the consumer's
  // own call, beside Pop); gives how many.
  size_t TryPopInto(std::vector<T>& out, size_t max) {
    std::lock_guard l(mu_);
    size_t n = 0;
    while (n < max && !closed_ && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++n;
    }
    return n;
  }

  // Refuses every later push, wakes the consumer and gives what was queued.
  std::vector<T> Close() {
    std::function<void()> wake;
    std::vector<T> left;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      for (auto& i : items_) left.push_back(std::move(i));
      items_.clear();
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
    return left;
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  // Resumes once an item or the close is there (or at once when already).
  // The initiation captures a plain pointer only (g++ 12 and lambdas inside
  // co_await).
  static awaitable<void> Wait(BoundedQueue* q) {
    auto init = [q](auto handler) {
      Executor ex = asio::get_associated_executor(handler);
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::unique_lock l(q->mu_);
      if (q->closed_ || !q->items_.empty()) {
        l.unlock();
        asio::post(ex, std::move(*h));
        return;
      }
      q->wake_ = [h, ex] { asio::post(ex, std::move(*h)); };
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(init, asio::use_awaitable);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> wake_;
};

}  // namespace krav::tunnel
