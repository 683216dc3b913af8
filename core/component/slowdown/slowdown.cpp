/*
 * Sleeps a growing back-off that the context can cut short. Wait takes the next attempt number
 * before it sleeps, so an interrupted wait counts too; with the default settings, attempt 3 waits
 * between 10 and 80 ms.
 */
#include "component/slowdown/slowdown.hpp"

#include <boost/asio/steady_timer.hpp>

namespace krav::component::slowdown {

namespace {

awaitable<Result<bool>> TimerSleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple hands the error back as a value, so a cancelled timer does not throw.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ErrCanceled();
  co_return true;
}

}  // namespace

awaitable<Error> SleepContext(ContextPtr ctx, std::chrono::nanoseconds d) {
  auto r = co_await WithContext(ctx, TimerSleep(d));
  co_return r.error();
}

SlowDown::SlowDown(Sleeper sleeper) : sleep_(std::move(sleeper)) {}

awaitable<Error> SlowDown::Wait(ContextPtr ctx) {
  const auto d = backoff.ForAttempt(static_cast<double>(backoff.NextAttempt()));
  co_return co_await sleep_(std::move(ctx), d);
}

SlowDownPtr New(Sleeper sleeper) { return std::make_shared<SlowDown>(std::move(sleeper)); }

}  // namespace krav::component::slowdown
