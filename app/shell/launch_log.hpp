// The start-up log: every launch leaves "launch begin", "first frame" and
// "exit:" lines in logs/startup.log; the next instance reviews the file,
// reports finished launches to the app log once and keeps launches that
// may still be starting. The analyzer is pure so it can be fuzzed.
#pragma once

#include "foundation/datetime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::foundation {
class AppLogger;
}

namespace tarvix::shell {

inline constexpr std::string_view kStartupLogName = "startup.log";
inline constexpr std::string_view kLaunchBegin = "launch begin";
inline constexpr std::string_view kFirstFrame = "first frame";
inline constexpr std::string_view kExitMarker = "exit:";
inline constexpr std::string_view kEarlyEnd = "E-INIT-04";

enum class LaunchLineVerdict { none, merge, keep, drop };

struct LaunchLogReview {
  std::vector<std::string> mergeLines;
  std::vector<std::string> keepLines;
  int endedBeforeFirstFrame = 0;
};

// One recognised line: "YYYY-MM-DD HH:MM:SS.mmm [pid] message".
struct LaunchLine {
  std::string time;
  std::int64_t pid = 0;
  std::string_view message;
};
std::optional<LaunchLine> parseLaunchLine(std::string_view line);

class LaunchLogAnalyzer {
 public:
  static constexpr std::int64_t kStillStartingMicros = 10'000'000;
  static LaunchLogReview analyze(const std::vector<std::string>& lines, const foundation::DateTime& now,
                                 std::int64_t pid);
};

// "<time> [<pid>] <message>\n" in the start-up log's form.
std::string startupLogLine(const foundation::DateTime& at, std::int64_t pid, std::string_view message);

// Appends one line to <logsDir>/startup.log (folder made when missing),
// flushed; false when it could not be written.
bool appendStartupLog(const std::string& logsDir, std::string_view message);

// Reads, rewrites and reports the start-up log; never throws.
void reviewStartupLog(const std::string& logsDir, foundation::AppLogger& logger, const foundation::DateTime& now,
                      std::int64_t pid);

}  // namespace tarvix::shell
