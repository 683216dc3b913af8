/*
 * Drives the throttler and the debouncer on a manual scheduler, so time passes only when a test
 * moves it. Each test passes one recording action to calls at chosen milliseconds and compares the
 * recorded run times. A throttle call returns false when it opens a window and true when its tag
 * already has one open.
 */
#include "core/timing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvix::core {
namespace {

using foundation::FunctionTag;

// The action keeps a pointer to its Clock, so the Clock is declared before the timers that hold
// the action.
struct Clock {
  state::ManualScheduler s;
  std::vector<long> runs;  // milliseconds at which the action ran
  std::function<void()> action() {
    return [this] { runs.push_back(static_cast<long>(s.now().count() / 1000)); };
  }
  // Takes an absolute time: at(250) after at(100) advances by 150 ms.
  void at(long ms) { s.advance(std::chrono::milliseconds(ms) - s.now()); }
};

TEST(Throttle, TrailingRunsOnceAtTheWindowsEnd) {
  Clock c;
  Throttler t(c.s);
  EXPECT_FALSE(t.throttle(FunctionTag::requests, c.action(), false, 300ms));
  c.at(100);
  EXPECT_TRUE(t.throttle(FunctionTag::requests, c.action(), false, 300ms));
  c.at(250);
  EXPECT_TRUE(t.throttle(FunctionTag::requests, c.action(), false, 300ms));
  c.at(310);
  EXPECT_EQ(c.runs, (std::vector<long>{300}));
  // The first window closed at 300, so this call at 310 opens another that ends at 610.
  EXPECT_FALSE(t.throttle(FunctionTag::requests, c.action(), false, 300ms));
  c.at(700);
  EXPECT_EQ(c.runs, (std::vector<long>{300, 610}));
}

TEST(Throttle, LeadingRunsAtOnceAndBlocksTheWindow) {
  Clock c;
  Throttler t(c.s);
  EXPECT_FALSE(t.throttle(FunctionTag::renderPause, c.action(), true, 5s));
  c.at(4000);
  EXPECT_TRUE(t.throttle(FunctionTag::renderPause, c.action(), true, 5s));
  c.at(5000);
  // The window's end counts as outside it: at exactly 5000 the action runs again, while the call
  // at 4000 is dropped for good.
  EXPECT_FALSE(t.throttle(FunctionTag::renderPause, c.action(), true, 5s));
  EXPECT_EQ(c.runs, (std::vector<long>{0, 5000}));
}

TEST(Throttle, CancelOpensANewWindowAndTagsAreApart) {
  Clock c;
  Throttler t(c.s);
  Debouncer d(c.s);
  t.cancelThrottle(FunctionTag::logs);  // nothing open: nothing happens
  EXPECT_FALSE(t.throttle(FunctionTag::logs, c.action(), false, 300ms));
  t.cancelThrottle(FunctionTag::logs);
  EXPECT_FALSE(t.throttle(FunctionTag::logs, c.action(), false, 300ms));
  // The debounce under the same tag has timers of its own.
  d.debounce(FunctionTag::logs, c.action(), 100ms);
  EXPECT_TRUE(t.throttle(FunctionTag::logs, c.action(), false, 300ms));
  c.at(1000);
  EXPECT_EQ(c.runs, (std::vector<long>{100, 300}));
}

TEST(Debounce, TheLastCallOfABurstRunsAfterTheQuietTime) {
  Clock c;
  Debouncer d(c.s);
  // Each call restarts the wait, so the run falls at 400 + 5000 = 5400.
  for (long at : {0L, 200L, 400L}) {
    c.at(at);
    d.debounce(FunctionTag::updateDelay, c.action(), 5s);
  }
  c.at(5300);
  EXPECT_TRUE(c.runs.empty());
  c.at(5400);
  EXPECT_EQ(c.runs, (std::vector<long>{5400}));
  d.debounce(FunctionTag::updateGroups, c.action());
  d.cancel(FunctionTag::updateGroups);
  c.at(10000);
  EXPECT_EQ(c.runs.size(), 1u);
  d.debounce(FunctionTag::updateGroups, c.action());
  c.at(10600);
  EXPECT_EQ(c.runs.back(), 10600);
}

}  // namespace
}  // namespace tarvix::core
