// AsyncOnce: an asynchronous step that runs once. The first caller runs it,
// callers that come while it runs wait for it, later ones get its outcome
// at once (the TLS clients' handshakes).
#pragma once

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

#include <atomic>

namespace krav::once {

class AsyncOnce {
 public:
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // The step's error once Done(); no error before.
  Error Outcome() const { return Done() ? err_ : Error(); }

  // run() gives the awaitable<Status> of the step; it is called at most once.
  template <class Run>
  awaitable<Status> Do(Run run) {
    if (Done()) co_return err_;
    auto guard = co_await mu_.Lock();
    if (Done()) co_return err_;
    Status st = co_await run();
    err_ = st.error();
    done_.store(true, std::memory_order_release);
    co_return st;
  }

 private:
  std::atomic<bool> done_{false};
  Error err_;  // written once, before done_
  AsyncMutex mu_;
};

}  // namespace krav::once
