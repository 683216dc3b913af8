/*
 * Keeps the loading flag on for its minimum time by putting off an early stop with one timer,
 * which a restart, a repeated early stop or destruction cancels.
 */
#include "state/families.hpp"

namespace tarvix::state {

LoadingHolder::~LoadingHolder() { cancelStopTimer(); }

bool LoadingHolder::build(Ref& ref) {
  scheduler_ = &ref.scheduler();
  return false;
}

Scheduler& LoadingHolder::scheduler() {
  // An overridden start value skips the build.
  if (!scheduler_) scheduler_ = &ref().scheduler();
  return *scheduler_;
}

void LoadingHolder::cancelStopTimer() {
  if (stopTimer_ && scheduler_) scheduler_->cancelTimer(*stopTimer_);
  stopTimer_.reset();
}

void LoadingHolder::startLoading() {
  cancelStopTimer();
  startedAt_ = scheduler().now();
  setState(true);
}

void LoadingHolder::stopLoading() {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  if (startedAt_) {
    auto elapsed = std::chrono::duration_cast<milliseconds>(scheduler().now() - *startedAt_);
    if (elapsed < kMinimum) {
      cancelStopTimer();
      // A stop 300 ms after the start waits 700,000 microseconds.
      auto delay = microseconds(1'000'000 - elapsed.count() * 1000);
      auto started = *startedAt_;
      stopTimer_ = scheduler().startTimer(delay, [this, started] {
        stopTimer_.reset();
        // The captured start time ties the callback to its own start: once startedAt_ holds a
        // different time, the flag is left alone.
        if (startedAt_ == started) setState(false);
      });
      return;
    }
  }
  setState(false);
}

}  // namespace tarvix::state
