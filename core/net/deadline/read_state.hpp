// What a deadline wrapper shares between its reads and its deadline setter:
// the one-entry queue of the background read and the pipe's deadline.
#pragma once

#include "common/atomic/atomic.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <atomic>
#include <mutex>

namespace krav::net::deadline {

// The one-entry queue: the token at rest, empty while a background read is
// in flight, a stored result until readers used it up.
enum class Slot { Token, Pending, Stored };

template <class Stored>
struct ReadState {
  atomic::TypedValue<TimePoint> deadline{TimePoint{}};
  PipeDeadline pipeDeadline;
  std::atomic<bool> disablePipe{false};
  std::atomic<bool> inRead{false};

  std::mutex mu;  // over slot and result
  Slot slot = Slot::Token;
  Stored result;
  WaiterList waiters;  // readers waiting for the result

  // True when the pipe took the deadline; false when the upstream must get
  // it, from now on: a direct read is running and cannot be cut off.
  bool TakeReadDeadline(TimePoint t) {
    if (disablePipe.load()) return false;
    std::lock_guard l(mu);
    if (!inRead.load()) {
      deadline.Store(t);
      pipeDeadline.Set(t);
      return true;
    }
    disablePipe.store(true);
    return false;
  }

  bool ReaderReplaceable() {
    std::lock_guard l(mu);
    if (slot != Slot::Token) return false;
    return disablePipe.load() || deadline.Load() == TimePoint{};
  }
};

}  // namespace krav::net::deadline
