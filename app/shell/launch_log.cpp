/*
 * Sorts the lines of a launch log by the process run that wrote them and decides which to merge,
 * keep or drop. parseLaunchLine splits a line into time, pid and message; analyze gathers the
 * lines into groups, each opened by a begin marker, and notes which other markers appear. Each
 * group then gets one verdict, which is applied to its lines by their index in the input.
 */
#include "shell/launch_log.hpp"


#include <charconv>
#include <map>

namespace tarvix::shell {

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

// The stamp must already have passed isStampShape, as the digits are read without checks. A month
// of 13 has the right shape but gives nullopt here, and analyze then leaves the group's lastTime
// as it was.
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
  // The shortest prefix is 23 characters of stamp, a space, a bracket, one digit and the closing
  // bracket, 27 in all. With pid 42 the digits are at 25 and 26, close is 27 and the message
  // starts at 29.
  if (line.size() < 23 + 4 || !isStampShape(line.substr(0, 23)) || line[23] != ' ' || line[24] != '[')
    return std::nullopt;
  std::size_t close = 25;
  while (close < line.size() && isDigit(line[close])) ++close;
  if (close == 25 || close + 1 >= line.size() || line[close] != ']' || line[close + 1] != ' ') return std::nullopt;
  LaunchLine out;
  auto digits = line.substr(25, close - 25);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.pid);
  // A pid too large for the field is reported through ec, and the line is then treated as not
  // parseable.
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
      // A pid can be reused, so a new begin marker redirects its later lines to a new group. Lines
      // of a pid that has had no begin marker yet join no group and end up in neither list.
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
    // The order of the tests matters. A group with both the early-end and the exit marker is
    // merged and counted, not dropped, and an exit outweighs a first frame. A group with none of
    // these markers is kept only while its last stamp is recent; without a valid stamp it counts
    // as ended.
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
  // Walking the input once more keeps the original line order even where the lines of several
  // processes are interleaved.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (verdicts[i] == LaunchLineVerdict::merge) review.mergeLines.push_back(lines[i]);
    if (verdicts[i] == LaunchLineVerdict::keep) review.keepLines.push_back(lines[i]);
  }
  return review;
}

}  // namespace tarvix::shell
