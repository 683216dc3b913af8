// A failure slow-down for dialers: after more than ten failures in a row,
// each further operation first waits an exponentially growing, jittered
// time; the first success ends it.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/slowdown/backoff.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace krav::component::slowdown {

// Waits d or until ctx ends; gives the context's error in that case.
using Sleeper = std::function<awaitable<Error>(ContextPtr ctx, std::chrono::nanoseconds d)>;
awaitable<Error> SleepContext(ContextPtr ctx, std::chrono::nanoseconds d);

class SlowDown {
 public:
  explicit SlowDown(Sleeper sleeper = SleepContext);
  SlowDown(const SlowDown&) = delete;
  SlowDown& operator=(const SlowDown&) = delete;

  // Waits the back-off of the next attempt (counting it), or until ctx ends.
  awaitable<Error> Wait(ContextPtr ctx);

  std::atomic<int64_t> errTimes{0};
  Backoff backoff{2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)};

 private:
  Sleeper sleep_;
};
using SlowDownPtr = std::shared_ptr<SlowDown>;

// Min 10 ms, Max 1 s, Factor 2, jitter on. The sleeper is for tests.
SlowDownPtr New(Sleeper sleeper = SleepContext);

// Failures more than this many in a row slow the next operation down.
inline constexpr int64_t kFreeFailures = 10;

// Runs op under the slow-down: waits first when errTimes is above 10 (a
// wait ended by ctx is the result, op does not run); counts a failure, or
// clears the count and the back-off on success.
template <class T>
awaitable<Result<T>> Do(SlowDownPtr s, ContextPtr ctx, std::function<awaitable<Result<T>>()> op) {
  if (s->errTimes.load() > kFreeFailures) {
    if (Error e = co_await s->Wait(ctx)) co_return e;
  }
  Result<T> r = co_await op();
  if (!r.ok()) {
    s->errTimes.fetch_add(1);
  } else {
    s->errTimes.store(0);
    s->backoff.Reset();
  }
  co_return r;
}

}  // namespace krav::component::slowdown
