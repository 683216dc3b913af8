#include "shell/launch_log.hpp"

#include "foundation/logging.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

namespace tarvix::shell {

namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "dddd-dd-dd dd:dd:dd.ddd"
bool isStampShape(std::string_view s) {
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.ddd";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
  }
  return true;
}

std::optional<std::int64_t> stampMicros(const std::string& stamp) {
  auto field = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  int month = field(5, 2), day = field(8, 2), hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return foundation::DateTime::local(field(0, 4), month, day, hour, minute, second, field(20, 3)).micros();
}

struct LaunchGroup {
  std::int64_t pid = 0;
  std::vector<std::size_t> positions;
  bool firstFrame = false;
  bool exited = false;
  bool endedEarly = false;
  std::optional<std::int64_t> lastTime;
};

}  // namespace

std::optional<LaunchLine> parseLaunchLine(std::string_view line) {
  // The message may hold anything but line terminators.
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (line.size() < 23 + 4 || !isStampShape(line.substr(0, 23)) || line[23] != ' ' || line[24] != '[')
    return std::nullopt;
  std::size_t close = 25;
  while (close < line.size() && isDigit(line[close])) ++close;
  if (close == 25 || close + 1 >= line.size() || line[close] != ']' || line[close + 1] != ' ') return std::nullopt;
  LaunchLine out;
  auto digits = line.substr(25, close - 25);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.pid);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  out.time = std::string(line.substr(0, 23));
  out.message = line.substr(close + 2);
  return out;
}

LaunchLogReview LaunchLogAnalyzer::analyze(const std::vector<std::string>& lines, const foundation::DateTime& now,
                                           std::int64_t pid) {
  std::vector<LaunchGroup> groups;
  std::map<std::int64_t, std::size_t> latest;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = parseLaunchLine(lines[i]);
    if (!line) continue;
    const bool begins = line->message.find(kLaunchBegin) != std::string_view::npos;
    if (begins) {
      groups.push_back(LaunchGroup{.pid = line->pid});
      latest[line->pid] = groups.size() - 1;
    }
    auto it = latest.find(line->pid);
    if (it == latest.end()) continue;
    LaunchGroup& g = groups[it->second];
    g.positions.push_back(i);
    if (auto t = stampMicros(line->time)) g.lastTime = *t;
    if (line->message.find(kFirstFrame) != std::string_view::npos) g.firstFrame = true;
    if (line->message.find(kExitMarker) != std::string_view::npos) g.exited = true;
    if (line->message.find(kEarlyEnd) != std::string_view::npos) g.endedEarly = true;
  }

  LaunchLogReview review;
  std::vector<LaunchLineVerdict> verdicts(lines.size(), LaunchLineVerdict::none);
  for (const auto& g : groups) {
    LaunchLineVerdict v;
    if (g.pid == pid) {
      v = LaunchLineVerdict::merge;
    } else if (g.endedEarly) {
      v = LaunchLineVerdict::merge;
      ++review.endedBeforeFirstFrame;
    } else if (g.exited) {
      v = LaunchLineVerdict::drop;
    } else if (g.firstFrame) {
      v = LaunchLineVerdict::merge;
    } else if (!g.lastTime || now.micros() - *g.lastTime >= kStillStartingMicros) {
      v = LaunchLineVerdict::merge;
      ++review.endedBeforeFirstFrame;
    } else {
      v = LaunchLineVerdict::keep;
    }
    for (auto p : g.positions) verdicts[p] = v;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (verdicts[i] == LaunchLineVerdict::merge) review.mergeLines.push_back(lines[i]);
    if (verdicts[i] == LaunchLineVerdict::keep) review.keepLines.push_back(lines[i]);
  }
  return review;
}

std::string startupLogLine(const foundation::DateTime& at, std::int64_t pid, std::string_view message) {
  return foundation::logTimestamp(at) + " [" + std::to_string(pid) + "] " + std::string(message) + "\n";
}

bool appendStartupLog(const std::string& logsDir, std::string_view message) {
  std::error_code ec;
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
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      for (const auto& k : review.keepLines) out << k << '\n';
      out.flush();
      if (!out) return;
    }
    fs::rename(temp, file, ec);
    if (ec) return;

    if (review.mergeLines.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < review.mergeLines.size(); ++i) {
      if (i) joined += '\n';
      joined += "    " + review.mergeLines[i];
    }
    const std::string n = std::to_string(review.mergeLines.size());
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
