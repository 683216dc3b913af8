// The provider health check over fake proxies: the limit of tests in
// flight, coalesced runs, lazy ticks, registered URLs and their filters.
#include "adapter/provider/healthcheck.hpp"
#include "adapter/tests/provider_fakes.hpp"
#include "common/log/log.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace krav::adapter::provider {
namespace {

using namespace krav::testsupport;
using namespace std::chrono_literals;

// Polls pred about every 5 ms until it holds or the limit runs out. The call after the loop
// catches a condition that came true during the last sleep, and it gives pred one try even with a
// limit of zero. pred may run many times, so any side effect in it has to bear repeating, as
// touch() does in the lazy test.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Numbers from 0, so ("p", 3) gives "p 0", "p 1", "p 2". The names are distinct, and n = 0 gives
// an empty list.
std::vector<std::string> Names(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + " " + std::to_string(i));
  return v;
}

// Takes the pointer by value, so the coroutine frame keeps the health check alive until check()
// has ended.
awaitable<void> CheckOf(HealthCheckPtr hc) { co_await hc->check(); }

TEST(HealthCheckStress, NeverMoreThanTenTestsInFlight) {
  auto counters = std::make_shared<TestCounters>();
  // One URL already has 35 tests waiting, more than the limit, so a missing limit would show up in
  // the peak.
  auto hc = NewHealthCheck(FakeProxies(Names("p", 35), counters, 20ms), "http://own.test/", 0, 0, false, {});
  hc->registerHealthCheckTask("http://a.test/", {}, "", 300);
  hc->registerHealthCheckTask("http://b.test/", {}, "", 300);
  Await(CheckOf(hc));
  EXPECT_EQ(counters->total.load(), 35 * 3);
  // Only the upper bound is strict. How many tests really overlap depends on scheduling, so the
  // lower bound just shows that the counter moved.
  EXPECT_LE(counters->peak.load(), static_cast<int>(kMaxConcurrentTests));
  EXPECT_GE(counters->peak.load(), 1);
  EXPECT_EQ(counters->Tested("http://a.test/").size(), 35u);
}

TEST(HealthCheckStress, ConcurrentAndCloseChecksShareOneRun) {
  LogCapture logs;
  auto counters = std::make_shared<TestCounters>();
  auto hc = NewHealthCheck(FakeProxies(Names("p", 12), counters, 10ms), "http://own.test/", 0, 0, false, {});
  // Both checks are started before either is awaited, so the second can find the first still
  // running its 10 ms tests.
  auto a = Start(CheckOf(hc));
  auto b = Start(CheckOf(hc));
  Get(a);
  Get(b);
  Await(CheckOf(hc));  // within the 1 s window of the finished run
  // Three checks, yet 12 proxies times one URL is a single run. A second run would bring the total
  // to 24.
  EXPECT_EQ(counters->total.load(), 12);
  EXPECT_EQ(logs.Count("Start New Health Checking {", log::LogLevel::DEBUG), 1);
  EXPECT_EQ(logs.Count("Finish A Health Checking {", log::LogLevel::DEBUG), 1);
}

TEST(HealthCheck, NothingToCheckLogsNothing) {
  LogCapture logs;
  auto hc = NewHealthCheck({}, "http://own.test/", 0, 0, false, {});
  Await(CheckOf(hc));
  // The fragment matches both the start and the finish line, so neither may be logged when there
  // are no proxies.
  EXPECT_FALSE(logs.Has("Health Checking"));
}

TEST(HealthCheck, SettingsFromTheConstructor) {
  // With an empty URL the 600 s interval and the 204 status are not taken over: Auto() stays false
  // and the expected status is empty. The timeout of 0 becomes 5000 ms.
  auto hc = NewHealthCheck({}, "", 0, 600, true, {{utils::Range<uint16_t>(204, 204)}});
  EXPECT_FALSE(hc->Auto());
  EXPECT_TRUE(hc->expectedStatus().empty());
  EXPECT_EQ(hc->timeout(), 5000ms);
  // The first registration turns automatic checks on and brings its own interval of 300 s, in
  // place of the constructor's 600.
  hc->registerHealthCheckTask("http://group.test/", {}, "", 300);
  EXPECT_TRUE(hc->Auto());
  EXPECT_EQ(hc->interval(), std::chrono::seconds(300));
  hc->registerHealthCheckTask("http://other.test/", {}, "", 60);
  EXPECT_EQ(hc->interval(), std::chrono::seconds(300));  // the first registration's interval stays

  auto own = NewHealthCheck({}, "http://own.test/", 1500, 600, true, {});
  EXPECT_EQ(own->interval(), std::chrono::seconds(600));
  EXPECT_EQ(own->timeout(), 1500ms);
}

TEST(HealthCheck, OwnOrEmptyURLIsNotRegistered) {
  LogCapture logs;
  auto hc = NewHealthCheck({}, "http://own.test/", 0, 0, false, {});
  // The spaces around the URL are trimmed before the comparison, so this equals the health check's
  // own URL.
  hc->registerHealthCheckTask("  http://own.test/ ", {}, "", 300);
  hc->registerHealthCheckTask("   ", {}, "", 300);
  EXPECT_TRUE(hc->extra().empty());
  EXPECT_EQ(logs.Count("ignore invalid health check url: http://own.test/", log::LogLevel::DEBUG), 1);
  // This text is also the start of the message counted above, so the 2 are the own URL and the
  // blank one.
  EXPECT_EQ(logs.Count("ignore invalid health check url: ", log::LogLevel::DEBUG), 2);
}

struct FilterCase {
  std::string name;
  // One string may hold several patterns separated by a backtick, and spaces around a pattern do
  // not count: " US " selects "US 1".
  std::vector<std::string> filters;  // one registration each
  // In sorted order, not in the order the proxies are passed in.
  std::vector<std::string> expectTested;
};

TEST(HealthCheck, RegisteredFiltersSelectTheProxiesOfAURL) {
  const std::vector<FilterCase> cases = {
      {"patterns of two groups merge", {"HK`JP", " US "}, {"HK 1", "JP 1", "US 1"}},
      {"no filter tests all", {""}, {"DE 1", "HK 1", "JP 1", "US 1"}},
      // A group without a filter needs every proxy tested, whatever other
      // groups on the same URL filter for, in either order.
      {"empty then filtered tests all", {"", "US"}, {"DE 1", "HK 1", "JP 1", "US 1"}},
      {"filtered then empty tests all", {"US", ""}, {"DE 1", "HK 1", "JP 1", "US 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counters = std::make_shared<TestCounters>();
    // The own URL is empty, so the registered one is the only URL under test.
    auto hc = NewHealthCheck(FakeProxies({"HK 1", "JP 1", "US 1", "DE 1"}, counters), "", 0, 0, false, {});
    for (const auto& f : c.filters) hc->registerHealthCheckTask("http://group.test/", {}, f, 300);
    Await(CheckOf(hc));
    EXPECT_EQ(counters->Tested("http://group.test/"), c.expectTested);
  }
}

TEST(HealthCheck, MergedPatternsAreKeptAsASet) {
  auto hc = NewHealthCheck({}, "", 0, 0, false, {});
  hc->registerHealthCheckTask("http://group.test/", {{utils::Range<uint16_t>(200, 299)}}, "HK`JP", 300);
  // HK comes a second time and is kept once. The empty status list of this call does not clear the
  // 200-299 set before.
  hc->registerHealthCheckTask("http://group.test/", {}, "US`HK", 60);
  auto extra = hc->extra();
  ASSERT_EQ(extra.size(), 1u);
  const auto& o = extra.begin()->second;
  EXPECT_EQ(o.filters, (std::set<std::string>{"HK", "JP", "US"}));
  EXPECT_EQ(o.expectedStatus.String(), "200-299");  // the first registration's
}

TEST(HealthCheck, LazyAndUntouchedSkipsTicksUntilTouched) {
  LogCapture logs;
  auto counters = std::make_shared<TestCounters>();
  // Built directly because NewHealthCheck takes its interval in whole seconds, too coarse for a
  // 100 ms tick.
  auto hc = std::make_shared<HealthCheck>(FakeProxies({"a", "b"}, counters), "http://own.test/", 0ms, 100ms,
                                          true, StatusRanges{});
  ASSERT_TRUE(hc->Auto());
  Spawn(hc->process(), "loop");
  ASSERT_TRUE(WaitFor([&] { return logs.Count("Skip once health check because we are lazy", log::LogLevel::DEBUG) >= 3; }));
  EXPECT_EQ(counters->total.load(), 2);  // only the run at start
  // Touched ticks run again (once the 1 s window of the first run is over).
  ASSERT_TRUE(WaitFor([&] {
    hc->touch();
    return counters->total.load() >= 4;
  }));
  hc->close();
}

TEST(HealthCheck, CloseAbortsTestsInProgress) {
  auto counters = std::make_shared<TestCounters>();
  // Each test lasts 60 s and the timeout is just as long, so neither can end the run early; only
  // close() can.
  auto hc = NewHealthCheck(FakeProxies(Names("slow", 3), counters, 60000ms), "http://own.test/", 60000, 0, false,
                           {});
  auto run = Start(CheckOf(hc));
  // Waits until all three tests are running; closing sooner could hit a run that has not begun
  // them.
  ASSERT_TRUE(WaitFor([&] { return counters->inFlight.load() == 3; }));
  hc->close();
  Get(run);
  EXPECT_EQ(counters->total.load(), 3);
  EXPECT_FALSE(hc->extra().size());
}

}  // namespace
}  // namespace krav::adapter::provider
