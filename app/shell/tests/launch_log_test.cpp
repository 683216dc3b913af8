/*
 * Checks how the startup log is judged on the next start: its lines are grouped into launches, and
 * each group is dropped, moved to the app log or kept for a later look. The first test feeds lines
 * and a fixed time straight to the analyzer, so the verdicts need no files or clock. The others
 * run the whole review on real folders, where startup.log is read and rewritten and the report
 * goes through the logger. The logger writes in the background, so it must be flushed before its
 * lines are read.
 */
#include "foundation/logging.hpp"
#include "shell/launch_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tarvix::shell {
namespace {

namespace fs = std::filesystem;
using foundation::DateTime;

// Times on one fixed day, written by the logger's own formatter so that they match what the parser
// expects.
std::string at(int h, int m, int s, int ms = 0) { return foundation::logTimestamp(DateTime::local(2026, 5, 4, h, m, s, ms)); }
std::string line(const std::string& time, std::int64_t pid, const std::string& message) {
  return time + " [" + std::to_string(pid) + "] " + message;
}

// merge holds the lines that go to the app log, keep those that stay in the startup log, and count
// the launches reported as ended before their first frame. Lines in neither list are dropped.
struct Case {
  const char* name;
  std::vector<std::string> lines;
  DateTime now;
  std::vector<std::string> merge;
  std::vector<std::string> keep;
  int count;
};

TEST(LaunchLog, Verdicts) {
  const DateTime noon = DateTime::local(2026, 5, 4, 12, 0, 0);
  const std::int64_t self = 999;
  const auto begin100 = line(at(10, 0, 0), 100, "launch begin");
  const auto frame100 = line(at(10, 0, 0, 500), 100, "first frame");
  const auto exit100 = line(at(10, 5, 0), 100, "exit: 0");
  // Seen from noon this begin is 12 s old and the next one 3 s. The old one without a frame counts
  // as ended; the recent one may still be starting, so it is kept undecided.
  const auto old101 = line(at(11, 59, 48), 101, "launch begin");
  const auto recent101 = line(at(11, 59, 57), 101, "launch begin");
  const auto own = line(at(11, 59, 59), self, "launch begin");
  const auto killed = line(at(9, 0, 0), 102, "launch begin");
  const auto killedFrame = line(at(9, 0, 1), 102, "first frame");
  const auto orphan = line(at(9, 0, 0), 300, "first frame");
  const auto early = line(at(11, 59, 59), 103, "launch begin");
  // The explicit end settles the matter: this launch is only a second old, yet it is merged and
  // counted at once.
  const auto earlyEnd = line(at(11, 59, 59, 1), 103, "[E-INIT-04] ended before first frame exit: 1");
  // The same pid appears twice, as happens when the system reuses it. A second begin opens a new
  // group, so the finished launch is dropped and only the begin from 2 s ago is kept.
  const auto secondBegin = line(at(11, 0, 0), 104, "launch begin");
  const auto secondExit = line(at(11, 0, 1), 104, "exit: another instance is running");
  const auto again = line(at(11, 59, 58), 104, "launch begin");
  // An hour after now, so its age is negative; such a launch is kept and not counted.
  const auto future = line(at(13, 0, 0), 105, "launch begin");
  const auto twoDigitMs = "2026-05-04 10:00:00.50 [106] launch begin";
  const auto noBrackets = "2026-05-04 10:00:00.500 106 launch begin";
  // The timestamp takes 23 characters, then come a space and the bracket, so index 25 is the
  // one-digit pid. Its replacement does not fit into 64 bits and must make the line unmatched
  // rather than overflow.
  const auto hugePid = line(at(10, 0, 0), 1, "x").replace(25, 1, "99999999999999999999999");

  const std::vector<Case> cases = {
      {"finished launch dropped", {begin100, frame100, exit100}, noon, {}, {}, 0},
      {"no first frame, 12 s old", {old101}, noon, {old101}, {}, 1},
      {"no first frame, 3 s old", {recent101}, noon, {}, {recent101}, 0},
      {"own launch merged, not counted", {own}, noon, {own}, {}, 0},
      {"killed after its window", {killed, killedFrame}, noon, {killed, killedFrame}, {}, 0},
      {"line before any begin", {orphan}, noon, {}, {}, 0},
      {"early end counted", {early, earlyEnd}, noon, {early, earlyEnd}, {}, 1},
      {"two begins, two groups", {secondBegin, secondExit, again}, noon, {}, {again}, 0},
      {"clock set back", {future}, noon, {}, {future}, 0},
      {"unmatched lines", {twoDigitMs, noBrackets, hugePid}, noon, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = LaunchLogAnalyzer::analyze(c.lines, c.now, self);
    EXPECT_EQ(r.mergeLines, c.merge) << c.name;
    EXPECT_EQ(r.keepLines, c.keep) << c.name;
    EXPECT_EQ(r.endedBeforeFirstFrame, c.count) << c.name;
  }
}

class StartupLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running side by side apart; remove_all then clears what
    // an earlier run with the same id may have left.
    dir = fs::temp_directory_path() / ("tarvix-startup-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "applog");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode and no trimming, since the tests compare line ends too. A missing file reads as
  // empty.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string logs() { return (dir / "logs").string(); }
  fs::path dir;
  // The folder is handed over as a callback because dir gets its value only in SetUp, after this
  // member is built.
  foundation::AppLogger logger{[this]() -> krav::Result<std::string> { return (dir / "applog").string(); }};
};

TEST_F(StartupLogFile, SecondLaunchLeavesNothingReported) {
  // This process plays the second launch: the runner's begin, the app's
  // own line as it gives way.
  ASSERT_TRUE(appendStartupLog(logs(), "launch begin"));
  ASSERT_TRUE(appendStartupLog(logs(), "exit: another instance is running"));
  auto written = read(dir / "logs" / "startup.log");
  // Ties writer and parser together: the line just written must be one the review can read.
  ASSERT_TRUE(parseLaunchLine(written.substr(0, written.find('\n'))));
  reviewStartupLog(logs(), logger, DateTime::now(), 1);
  logger.flush().wait();
  // The other launch finished: dropped, not reported.
  EXPECT_EQ(read(dir / "logs" / "startup.log"), "");
  auto lines = logger.readLogLines();
  EXPECT_TRUE(!lines || lines->empty());
}

TEST_F(StartupLogFile, ReportsAndRewrites) {
  const auto now = DateTime::now();
  // 20 s and 1 s back, in microseconds: one launch clearly past the starting time, one still
  // within it.
  const auto old = DateTime::fromMicros(now.micros() - 20'000'000);
  const auto fresh = DateTime::fromMicros(now.micros() - 1'000'000);
  {
    std::ofstream out(dir / "logs" / "startup.log", std::ios::binary);
    // A Windows line end, a blank line and a last line without an end are all put in on purpose;
    // none of them may spoil the parsing.
    out << startupLogLine(old, 7, "launch begin") << "\r\n\n"
        << startupLogLine(fresh, 8, "launch begin");
  }
  reviewStartupLog(logs(), logger, now, 1);
  logger.flush().wait();
  // The kept line goes back exactly as it was, with no line end added.
  EXPECT_EQ(read(dir / "logs" / "startup.log"), startupLogLine(fresh, 8, "launch begin"));
  std::string text;
  for (const auto& l : logger.readLogLines().value_or(std::vector<std::string>{})) text += l + "\n";
  EXPECT_NE(text.find("[E-INIT-04] native startup log: 1 launch(es) ended before the first frame (1 lines)\n    " +
                      foundation::logTimestamp(old) + " [7] launch begin"),
            std::string::npos)
      << text;
}

TEST_F(StartupLogFile, BlankFileUntouched) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // review reads it.
  std::ofstream(dir / "logs" / "startup.log") << "\n  \n\r\n";
  reviewStartupLog(logs(), logger, DateTime::now(), 1);
  EXPECT_EQ(read(dir / "logs" / "startup.log"), "\n  \n\r\n");
  logger.flush().wait();
  auto lines = logger.readLogLines();
  EXPECT_TRUE(!lines || lines->empty());
}

}  // namespace
}  // namespace tarvix::shell
