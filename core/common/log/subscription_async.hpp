// Receiving from a subscription inside a coroutine: suspends the task (never
// a thread) until an item arrives or the subscription closes.
#pragma once

#include "common/async.hpp"
#include "common/log/observable.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>

namespace krav::log {

namespace detail {

// One suspended Receive: completes exactly once, from whichever comes first of
// the subscriber's wake-up and a cancellation.
struct ReceiveWait {
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  ReceiveWait(Executor ex, Handler h, asio::cancellation_slot slot)
      : ex(std::move(ex)), handler(std::move(h)), slot(slot) {}

  void Complete(boost::system::error_code ec) {
    std::optional<Handler> h;
    {
      std::lock_guard l(mu);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
    // Resume on the waiter's own executor; the slot is cleared there, where
    // it is safe to touch.
    asio::post(ex, [h = std::move(*h), slot = slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  Executor ex;
  std::mutex mu;
  std::optional<Handler> handler;
  asio::cancellation_slot slot;
};

// Waits until sub has an item or is closed; operation_aborted on cancellation.
// A plain function, so the coroutine's own co_await expression holds no
// temporaries beyond the awaitable (g++ 12 mishandles captured temporaries
// there).
template <class T>
awaitable<std::tuple<boost::system::error_code>> WaitReady(const Subscription<T>& sub) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [sub](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Executor ex = asio::get_associated_executor(handler);
        auto wait = std::make_shared<ReceiveWait>(ex, ReceiveWait::Handler(std::move(handler)), slot);
        auto id = sub->AddWaiter([wait] { wait->Complete({}); });
        if (id == 0) {  // an item or the close came in meanwhile
          wait->Complete({});
          return;
        }
        if (slot.is_connected()) {
          slot.assign([wait, sub, id](asio::cancellation_type) {
            if (sub->RemoveWaiter(id)) wait->Complete(asio::error::operation_aborted);
          });
        }
      },
      token);
}

}  // namespace detail

// The next item; ErrSubscriptionClosed() once the subscription is closed and
// drained; ErrCanceled() when the awaiting operation is cancelled (for example
// by WithContext).
//
// A suspended Receive is owned by the subscription's waiter list until an item
// or the close wakes it, so a reader that never gets either (and is never
// cancelled) keeps its subscription alive: unsubscribe to end it.
template <class T>
awaitable<Result<T>> Receive(Subscription<T> sub) {
  for (;;) {
    if (auto v = sub->TryPop()) co_return std::move(*v);
    if (sub->Done()) co_return Result<T>(ErrSubscriptionClosed());
    // A cancellation that came before we wait would make the co_await throw.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Result<T>(ErrCanceled());
    auto [ec] = co_await detail::WaitReady(sub);
    if (ec == asio::error::operation_aborted) co_return Result<T>(ErrCanceled());
  }
}

}  // namespace krav::log
