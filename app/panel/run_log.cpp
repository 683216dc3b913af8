/*
 * Groups raw log lines into newest-first entries, filters them by the tone of their head line, and
 * turns the shown ones back into text in file order.
 */
#include "panel/run_log.hpp"

#include <algorithm>

namespace tarvix::panel {

namespace {
// Plain comparison takes any char value and ignores the locale, unlike std::isdigit.
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool startsWithStamp(std::string_view line) {
  // "^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Only the shape counts, not the ranges: "9999-99-99 99:99:99" passes, while "2024-1-05" fails
    // at its second dash.
    if (shape[i] == 'd' ? !digit(line[i]) : line[i] != shape[i]) return false;
  }
  return true;
}

bool isIssue(const RunLogEntry& entry) { return !entryTone(entry).empty(); }

std::string_view entryTone(const RunLogEntry& entry) {
  if (entry.lines.empty()) return {};
  const std::string& head = entry.lines.front();
  // Tested first, so a head line with both marks is an error. Marks in continuation lines do not
  // count.
  if (head.find("[ERROR]") != std::string::npos) return "error";
  if (head.find("[WARN]") != std::string::npos) return "warn";
  return {};
}

std::vector<RunLogEntry> groupRunLog(std::vector<std::string> lines) {
  std::vector<RunLogEntry> entries;
  for (std::string& line : lines) {
    if (!entries.empty() && !startsWithStamp(line)) {
      entries.back().lines.push_back(std::move(line));
      continue;
    }
    entries.emplace_back().lines.push_back(std::move(line));
  }
  // Stamped A, unstamped b, stamped C give [A, b], [C] and, reversed, [C], [A, b].
  std::reverse(entries.begin(), entries.end());
  return entries;
}

std::vector<RunLogEntry> visibleEntries(const std::vector<RunLogEntry>& entries, bool issuesOnly) {
  if (!issuesOnly) return entries;
  std::vector<RunLogEntry> out;
  for (const auto& e : entries)
    if (isIssue(e)) out.push_back(e);
  return out;
}

std::string copyText(const std::vector<RunLogEntry>& shown) {
  std::string out;
  bool first = true;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    for (const std::string& line : it->lines) {
      // A flag rather than out.empty(): a leading empty line must still get its newline.
      if (!first) out += '\n';
      out += line;
      first = false;
    }
  }
  return out;
}

}  // namespace tarvix::panel
