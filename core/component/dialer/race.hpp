// The hand-over between racing dial attempts and the caller that waits for
// them. An attempt offers its outcome; once the caller has returned, offers
// are refused and the attempt keeps (and closes) what it made, so no
// attempt waits forever and no connection is left without an owner.
#pragma once

#include "common/async.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace krav::component::dialer::detail {

template <class T>
class Mailbox {
 public:
  // The item comes back when the receiver has already returned.
  std::optional<T> Offer(T item) {
    std::function<void()> wake;
    {
      std::lock_guard l(mu_);
      if (returned_) return std::optional<T>(std::move(item));
      items_.push_back(std::move(item));
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
    return std::nullopt;
  }

  // The next item, waiting for one. One receiver at a time.
  awaitable<T> Take() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
      }
      co_await WaitItem();
    }
  }

  // The receiver leaves: later offers are refused. Gives what was offered
  // and not taken, for the caller to dispose of.
  std::deque<T> Return() {
    std::lock_guard l(mu_);
    returned_ = true;
    wake_ = nullptr;
    return std::exchange(items_, {});
  }

 private:
  // The initiation captures only this: g++ 12 destroys the captures of a
  // lambda written inside a co_await expression twice.
  awaitable<void> WaitItem() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          Executor ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::unique_lock l(mu_);
          if (!items_.empty()) {
            l.unlock();
            asio::post(ex, std::move(*h));
            return;
          }
          wake_ = [h, ex] { asio::post(ex, std::move(*h)); };
        },
        asio::use_awaitable);
  }

  std::mutex mu_;
  std::deque<T> items_;
  bool returned_ = false;
  std::function<void()> wake_;
};

}  // namespace krav::component::dialer::detail
