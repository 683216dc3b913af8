// The start-up log's file: its lines and the review at each start.
#include "foundation/logging.hpp"
#include "shell/launch_log.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tarvix::shell {

namespace fs = std::filesystem;

// With pid 4242 and message "ready" the line is the timestamp, then " [4242] ready" and a line
// break.
std::string startupLogLine(const foundation::DateTime& at, std::int64_t pid, std::string_view message) {
  return foundation::logTimestamp(at) + " [" + std::to_string(pid) + "] " + std::string(message) + "\n";
}

bool appendStartupLog(const std::string& logsDir, std::string_view message) {
  std::error_code ec;
  // The error code is ignored: if the folder could not be made, opening the file fails and the
  // answer is false.
  fs::create_directories(logsDir, ec);
  std::ofstream out(fs::path(logsDir) / kStartupLogName, std::ios::app | std::ios::binary);
  if (!out) return false;
  out << startupLogLine(foundation::DateTime::now(), ::getpid(), message);
  out.flush();
  return bool(out);
}

void reviewStartupLog(const std::string& logsDir, foundation::AppLogger& logger, const foundation::DateTime& now,
                      std::int64_t pid) {
  try {
    std::error_code ec;
    fs::create_directories(logsDir, ec);
    const fs::path file = fs::path(logsDir) / kStartupLogName;
    if (!fs::exists(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::vector<std::string> lines;
    std::string line;
    // Trailing spaces and the characters from tab to carriage return are cut, so a line of blanks
    // is dropped and one with a CRLF ending loses its carriage return.
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == ' ' || (line.back() >= '\t' && line.back() <= '\r'))) line.pop_back();
      if (!line.empty()) lines.push_back(std::move(line));
    }
    in.close();
    if (lines.empty()) return;

    auto review = LaunchLogAnalyzer::analyze(lines, now, pid);
    // Whole file replaced: a crash mid-write must not lose the kept lines.
    const fs::path temp = fs::path(file).concat(".tmp");
    {
      // The temporary file lies in the same folder, so the rename swaps it in as one step; a
      // failed write returns with the old log intact.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      for (const auto& k : review.keepLines) out << k << '\n';
      out.flush();
      if (!out) return;
    }
    fs::rename(temp, file, ec);
    // Nothing has been logged yet at this point, so after a failed swap the old lines are still
    // there for the next start's review.
    if (ec) return;

    if (review.mergeLines.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < review.mergeLines.size(); ++i) {
      if (i) joined += '\n';
      joined += "    " + review.mergeLines[i];
    }
    const std::string n = std::to_string(review.mergeLines.size());
    // The analyzer's count of early ends picks the level: zero gives an info entry, one or more a
    // warning.
    if (review.endedBeforeFirstFrame == 0) {
      logger.info("[native] startup log (" + n + " lines)\n" + joined);
    } else {
      logger.warn("[" + std::string(kEarlyEnd) + "] native startup log: " +
                  std::to_string(review.endedBeforeFirstFrame) + " launch(es) ended before the first frame (" + n +
                  " lines)\n" + joined);
    }
  } catch (...) {
    // The review never stands in the way of the start.
  }
}

}  // namespace tarvix::shell
