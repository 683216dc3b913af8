#include "common/alarm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace krav::runtime {
namespace {

using namespace std::chrono_literals;

// What the alarms of one test did, in order.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::string order;
  void Add(char c) {
    std::lock_guard l(mu);
    order += c;
    cv.notify_all();
  }
  // Waits (bounded) until n alarms ran.
  std::string WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return order.size() >= n; });
    return order;
  }
};

// Alarms run in the order of their times, whatever the order they were set
// in; a withdrawn one never runs; a passed time runs at once.
TEST(Alarm, RunInTimeOrderAndWithdrawnOnesNever) {
  Log log;
  auto now = Clock::now();
  SetAlarm(now + 300ms, [&log] { log.Add('c'); });
  AlarmId withdrawn = SetAlarm(now + 100ms, [&log] { log.Add('x'); });
  SetAlarm(now + 200ms, [&log] { log.Add('b'); });
  SetAlarm(now - 1s, [&log] { log.Add('a'); });  // set after the later ones, due first
  CancelAlarm(withdrawn);
  CancelAlarm(0);
  EXPECT_EQ(log.WaitFor(3), "abc");
  // The last alarm is due before a later one that nothing waits for: the
  // log is complete once a sentinel after it has run.
  SetAlarm(Clock::now() + 50ms, [&log] { log.Add('z'); });
  EXPECT_EQ(log.WaitFor(4), "abcz");
}

}  // namespace
}  // namespace krav::runtime
