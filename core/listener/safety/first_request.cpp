/*
 * Arms an alarm that closes the stream unless Done cancels it first.
 */
#include "listener/safety/first_request.hpp"

namespace krav::listener::safety {

FirstRequestBound::FirstRequestBound(StreamConnPtr conn, std::chrono::milliseconds within) {
  // A weak reference keeps the alarm from prolonging the stream's life.
  std::weak_ptr<StreamConn> weak = conn;
  alarm_ = runtime::SetAlarm(Clock::now() + within, [weak, state = state_] {
    if (auto c = weak.lock()) {
      // Set before Close, so whoever notices the closure finds Expired true.
      state->expired.store(true);
      (void)c->Close();
    }
  });
}

void FirstRequestBound::Done() {
  runtime::CancelAlarm(alarm_);
  alarm_ = 0;
}

}  // namespace krav::listener::safety
