/*
 * Arms one scheduler timer per tag and keeps its id in a map until it fires or is cancelled. For
 * the debouncer an entry means a pending call, for the throttler an open window.
 */
#include "core/timing.hpp"

namespace tarvix::core {

Debouncer::~Debouncer() {
  // The callbacks capture this, so none may stay armed once the object is gone.
  for (auto& [tag, id] : timers_) scheduler_.cancelTimer(id);
}

void Debouncer::debounce(foundation::FunctionTag tag, std::function<void()> action,
                         std::chrono::microseconds duration) {
  cancel(tag);
  timers_[tag] = scheduler_.startTimer(duration, [this, tag, action = std::move(action)] {
    // Erased first, so the action may arm the same tag again and keep its new entry.
    timers_.erase(tag);
    action();
  });
}

void Debouncer::cancel(foundation::FunctionTag tag) {
  auto it = timers_.find(tag);
  if (it == timers_.end()) return;
  scheduler_.cancelTimer(it->second);
  timers_.erase(it);
}

Throttler::~Throttler() {
  for (auto& [tag, id] : timers_) scheduler_.cancelTimer(id);
}

bool Throttler::throttle(foundation::FunctionTag tag, std::function<void()> action, bool leading,
                         std::chrono::microseconds duration) {
  if (timers_.count(tag)) return true;
  if (leading) {
    action();
    timers_[tag] = scheduler_.startTimer(duration, [this, tag] { timers_.erase(tag); });
  } else {
    timers_[tag] = scheduler_.startTimer(duration, [this, tag, action = std::move(action)] {
      auto run = action;  // the entry goes right after the action has started
      // The entry still exists here, so a call for this tag from inside the action is dropped.
      run();
      timers_.erase(tag);
    });
  }
  return false;
}

void Throttler::cancelThrottle(foundation::FunctionTag tag) {
  auto it = timers_.find(tag);
  if (it == timers_.end()) return;
  scheduler_.cancelTimer(it->second);
  timers_.erase(it);
}

AfterFrame afterFrameOn(state::Scheduler& s) {
  return [&s](std::function<void()> fn) { s.post(std::move(fn)); };
}

}  // namespace tarvix::core
