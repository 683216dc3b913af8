// Runs blocking work (file reads, parsing, writes) on the runtime's blocking
// pool and resumes the awaiting coroutine on its own executor, so io threads
// never wait on the disk or on a large parse.
#pragma once

#include "common/async.hpp"
#include "common/runtime.hpp"

#include <boost/asio/async_result.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace krav::component::resource::detail {

template <class R>
awaitable<R> OnBlockingPool(std::function<R()> fn) {
  auto ex = co_await asio::this_coro::executor;
  auto init = [fn = std::move(fn), ex](auto handler) mutable {
    using H = decltype(handler);
    auto h = std::make_shared<H>(std::move(handler));
    runtime::PostBlocking([fn = std::move(fn), ex, h]() mutable {
      auto r = std::make_shared<R>(fn());
      asio::post(ex, [h, r]() mutable { std::move (*h)(std::move(*r)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(init),
                                                                                   asio::use_awaitable);
}

}  // namespace krav::component::resource::detail
