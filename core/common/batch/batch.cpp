/*
 * Counts a batch's running tasks, wakes whoever waits for them and keeps the first error. Started
 * comes before a task is spawned and Finished ends it; when the count drops to zero, Finished
 * wakes blocked threads through wg_cv_ and suspended coroutines through their semaphores. The
 * count and the error have separate mutexes.
 */
#include "common/batch/batch.hpp"

namespace krav::batch {

Option WithConcurrencyNum(int n) {
  // A limit of 0 would leave every task waiting forever.
  const size_t tokens = n < 1 ? 1 : static_cast<size_t>(n);
  return [tokens](Core& b) { b.queue_ = std::make_unique<AsyncSemaphore>(tokens); };
}

Core::Core(const ContextPtr& parent) {
  auto [ctx, cancel] = krav::Context::WithCancel(parent ? parent : krav::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Core::~Core() {
  if (cancel_) cancel_({});
}

std::optional<batch::Error> Core::Err() const {
  std::lock_guard l(err_mu_);
  return err_;
}

size_t Core::Running() const {
  std::lock_guard l(wg_mu_);
  return running_;
}

void Core::Started() {
  std::lock_guard l(wg_mu_);
  ++running_;
}

void Core::Finished() {
  std::vector<std::shared_ptr<AsyncSemaphore>> wake;
  {
    std::lock_guard l(wg_mu_);
    if (--running_ != 0) return;
    wake.swap(waiters_);
  }
  wg_cv_.notify_all();
  for (auto& w : wake) w->Release();
}

awaitable<void> Core::Wait() {
  // Has no permits, so the waiter suspends until Finished releases it; checking the count and
  // queueing under one lock leaves no gap for a missed wake-up.
  auto done = std::make_shared<AsyncSemaphore>(0);
  {
    std::lock_guard l(wg_mu_);
    if (running_ == 0) co_return;
    waiters_.push_back(done);
  }
  // A cancelled waiter returns before the tasks end.
  Status waited = co_await done->Acquire();
  (void)waited;
}

bool Core::WaitFor(Clock::duration timeout) {
  std::unique_lock l(wg_mu_);
  return wg_cv_.wait_for(l, timeout, [this] { return running_ == 0; });
}

void Core::RecordError(const std::string& key, const krav::Error& err) {
  {
    std::lock_guard l(err_mu_);
    if (err_) return;  // only the first error counts
    err_ = batch::Error{key, err};
  }
  // Called after err_mu_ is released, so code that the cancellation runs may call Err().
  cancel_({});
}

}  // namespace krav::batch
