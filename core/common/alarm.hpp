// Alarms: one-shot calls at a point in time, served by one timer of the
// shared context and one of each lane: an alarm set on a lane fires on that
// lane (so a connection's deadlines stay on its thread). Setting and cancelling an alarm is a map operation under a short
// lock: no system call and no handler posted to a thread, unless the new
// alarm is due before every other one. Socket deadlines and context
// deadlines use them, so a connection that sets and clears its hand-shake
// deadlines wakes no thread for that.
#pragma once

#include "common/context.hpp"

#include <cstdint>
#include <functional>

namespace krav::runtime {

using AlarmId = uint64_t;  // 0 is no alarm

// Calls fn on a runtime thread once t has come (at once, on such a thread,
// when it has passed): the calling lane's thread when set on a lane. fn
// must be short and must not block.
AlarmId SetAlarm(TimePoint t, std::function<void()> fn);
// Withdraws an alarm that has not started; one that is running or has run
// is not waited for. Id 0 is ignored.
void CancelAlarm(AlarmId id);

}  // namespace krav::runtime
