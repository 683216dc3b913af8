// Wake-ups for the protocol engines that run every step of a connection on
// one strand (the SSH client, the multiplexer sessions). Include it from
// .cpp files only: it brings in Asio's timer.
#pragma once

#include "common/async.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace krav::transport {

// Wakes every task waiting on it. Waiters check their condition before they
// wait, on the same strand, so no wake-up is lost.
class Notifier {
 public:
  explicit Notifier(Executor ex) : ex_(std::move(ex)) {}

  awaitable<void> Wait() {
    auto t = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    timers_.push_back(t);
    auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::erase(timers_, t);
  }

  void Notify() {
    auto timers = std::move(timers_);
    timers_.clear();
    for (auto& t : timers) t->cancel();
  }

 private:
  Executor ex_;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace krav::transport
