// Timed actions keyed by FunctionTag: the trailing debounce (the last call
// of a burst runs, after the quiet time) and the throttle (the first call of
// a window counts, later ones are dropped). They keep separate timers.
#pragma once

#include "foundation/enums.hpp"
#include "state/state.hpp"

#include <chrono>
#include <functional>
#include <map>

namespace tarvix::core {

using namespace std::chrono_literals;

class Debouncer {
 public:
  explicit Debouncer(state::Scheduler& s) : scheduler_(s) {}
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Cancels the tag's pending call and arms a new one.
  void debounce(foundation::FunctionTag tag, std::function<void()> action,
                std::chrono::microseconds duration = 600ms);
  void cancel(foundation::FunctionTag tag);
  bool pending(foundation::FunctionTag tag) const { return timers_.count(tag) != 0; }

 private:
  state::Scheduler& scheduler_;
  std::map<foundation::FunctionTag, state::Scheduler::TimerId> timers_;
};

class Throttler {
 public:
  explicit Throttler(state::Scheduler& s) : scheduler_(s) {}
  ~Throttler();
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  // True when the call was dropped (a window is open for the tag). Leading:
  // the action runs now and the window only blocks; trailing: it runs when
  // the window closes. The window is never extended.
  bool throttle(foundation::FunctionTag tag, std::function<void()> action, bool leading = false,
                std::chrono::microseconds duration = 600ms);
  void cancelThrottle(foundation::FunctionTag tag);

 private:
  state::Scheduler& scheduler_;
  std::map<foundation::FunctionTag, state::Scheduler::TimerId> timers_;
};

// Runs work after the next frame: the pages' live states take new lists
// then. Tests and the scheduler form post it.
using AfterFrame = std::function<void(std::function<void()>)>;
AfterFrame afterFrameOn(state::Scheduler& s);

}  // namespace tarvix::core
