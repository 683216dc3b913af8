// The logs page's filter, view state and export text, on the test
// scheduler with a real container.
#include "pages/actions/page_actions.hpp"
#include "pages/logs/logs_filter.hpp"
#include "pages/logs/logs_state.hpp"
#include "state/runtime.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

namespace tarvix::pages::logs {
namespace {

using namespace std::chrono_literals;
namespace f = foundation;

// The time doubles as an entry's id in these tests, so the default "t" is for entries that are not
// told apart.
f::Log entry(f::LogLevel level, std::string payload, std::string time = "t") {
  return f::Log{.logLevel = level, .payload = std::move(payload), .dateTime = std::move(time)};
}

// "error" is the level of entry 2 and part of the payload of entry 3, whose level is debug. That
// lets a test tell a match on the level from a match on the text.
std::vector<f::Log> sample() {
  return {entry(f::LogLevel::info, "[APP] started", "1"), entry(f::LogLevel::error, "dial failed", "2"),
          entry(f::LogLevel::debug, "Error in resolver", "3"), entry(f::LogLevel::warning, "slow", "4"),
          entry(f::LogLevel::info, "Überprüfung läuft", "5")};
}

// Reduces logs to their ids in list order, so a comparison checks the order as well as the
// members.
std::vector<std::string> times(const std::vector<f::Log>& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs) out.push_back(l.dateTime);
  return out;
}

TEST(LogsFilter, KeywordsAndQuery) {
  struct Case {
    std::vector<std::string> keywords;
    std::string query;
    std::vector<std::string> shown;
  };
  // Each keyword has to match the level: {"error"} leaves out entry 3 although its payload has the
  // word. The query may match either: "ERR" finds 2 by its level, as "dial failed" lacks it, and 3
  // by its payload, while "warn" finds 4 by part of its level name.
  const std::vector<Case> cases = {
      {{}, "", {"1", "2", "3", "4", "5"}},
      {{"error"}, "", {"2"}},
      // Two different levels: nothing has both.
      {{"error", "info"}, "", {}},
      {{"error", "error"}, "", {"2"}},
      // The payload in any case, and every entry of the level error.
      {{}, "ERR", {"2", "3"}},
      {{}, "warn", {"4"}},
      {{"debug"}, "err", {"3"}},
      {{}, "ÜBERPRÜFUNG", {"5"}},
      {{}, "absent", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(times(filterLogs(sample(), c.keywords, c.query)), c.shown);
  }
}

TEST(LogsFilter, LowerTextKeepsBrokenUtf8Harmless) {
  EXPECT_EQ(lowerText("ABC def"), "abc def");
  // The bytes ff and fe never occur in valid UTF-8. Only the lack of an exception is checked here,
  // not the text that comes back.
  EXPECT_NO_THROW((void)lowerText(std::string("\xff\xfe A", 4)));
}

// The scheduler is declared first because the container and the throttler are built from it;
// members are destroyed in reverse, so it also goes last.
struct Fixture {
  std::shared_ptr<state::ManualScheduler> s = std::make_shared<state::ManualScheduler>();
  state::Container c{{}, s};
  core::Throttler throttler{*s};
};

// Qt allows one application object and keeps using argc and argv after the constructor, so all of
// them are static and an existing instance is reused.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "logs_page_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                           : new QCoreApplication(argc, argv);
  return *a;
}

TEST(LogsPageState, FilterFollowsTheBufferAndTheViewRecord) {
  app();
  Fixture fx;
  auto& logs = fx.c.notifier(state::logsProvider);
  // The buffer is filled before the page is made, so the five rows checked below come from the
  // page's construction and not from a later update.
  for (auto& l : sample()) logs.appendBounded(l);
  LogsPageState page(fx.c, fx.throttler, afterFrameOn(*fx.s));
  // Checks the model's signals and indexes on each change below and aborts the run at the first
  // breach.
  QAbstractItemModelTester tester(&page.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  int changes = 0;
  page.onViewChanged([&] { ++changes; });
  ASSERT_EQ(page.model().rowCount(), 5);
  EXPECT_TRUE(page.view().autoScrollToEnd);

  page.setKeywords({"error"});
  EXPECT_EQ(times(page.model().items()), (std::vector<std::string>{"2"}));
  page.setKeywords({"error", "info"});
  EXPECT_EQ(page.model().rowCount(), 0);
  page.setKeywords({});
  EXPECT_EQ(page.model().rowCount(), 5);
  page.setQuery("ERR");
  EXPECT_EQ(times(page.model().items()), (std::vector<std::string>{"2", "3"}));

  // A new error entry reaches the filtered list after the throttle.
  logs.appendBounded(entry(f::LogLevel::error, "refused", "6"));
  fx.s->advance(300ms);
  EXPECT_EQ(times(page.model().items()), (std::vector<std::string>{"2", "3", "6"}));
  EXPECT_EQ(page.logs().size(), 6u);
  EXPECT_EQ(page.view().query, "ERR");

  page.toggleAutoScroll();
  EXPECT_FALSE(page.view().autoScrollToEnd);
  page.toggleAutoScroll();
  page.disableAutoScroll();
  page.disableAutoScroll();  // already off: no new record
  EXPECT_FALSE(page.view().autoScrollToEnd);
  // Three setKeywords, one setQuery, two toggles and the first disableAutoScroll make 3 + 1 + 2 +
  // 1 = 7. Neither the appended entry nor the second disable adds to it.
  EXPECT_EQ(changes, 7);
}

TEST(LogsExport, ThreeEntriesGiveThreeLines) {
  const std::vector<f::Log> three = {entry(f::LogLevel::info, "one", "2026-01-01 10:00:00"),
                                     entry(f::LogLevel::error, "two", "2026-01-01 10:00:01"),
                                     entry(f::LogLevel::debug, "three", "2026-01-01 10:00:02")};
  const std::string text = actions::logsExportText(three);
  EXPECT_EQ(text,
            "Log(logLevel: LogLevel.info, payload: one, dateTime: 2026-01-01 10:00:00)\n"
            "Log(logLevel: LogLevel.error, payload: two, dateTime: 2026-01-01 10:00:01)\n"
            "Log(logLevel: LogLevel.debug, payload: three, dateTime: 2026-01-01 10:00:02)");
  // Newlines stand between entries, not after the last, so three entries have two.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace tarvix::pages::logs
