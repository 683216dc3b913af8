// The run log's entries: the app's log lines grouped into entries (a
// time-stamped line and the unstamped lines after it), newest first, the
// issue filter and the copied text. Qt-free, so the fuzz tree takes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvix::panel {

// The lines of one entry in file order: the head line, then its
// continuation lines (stack traces, wrapped payloads).
struct RunLogEntry {
  std::vector<std::string> lines;
  const std::string& head() const { return lines.front(); }
  friend bool operator==(const RunLogEntry&, const RunLogEntry&) = default;
};

// The line starts with "YYYY-MM-DD HH:MM:SS" (ASCII digits).
bool startsWithStamp(std::string_view line);
// The head line holds "[ERROR]" or "[WARN]".
bool isIssue(const RunLogEntry& entry);
// "error", "warn" or "" (the tile's colour), from the head line.
std::string_view entryTone(const RunLogEntry& entry);

// The lines grouped in file order, then reversed: the newest entry first,
// each entry's lines in their order. An unstamped line joins the entry
// before it; an unstamped first line heads an entry of its own.
std::vector<RunLogEntry> groupRunLog(std::vector<std::string> lines);
// The shown entries: all, or only the issues, in the same order.
std::vector<RunLogEntry> visibleEntries(const std::vector<RunLogEntry>& entries, bool issuesOnly);
// The shown entries oldest first, each entry's lines joined by "\n", the
// entries joined by "\n".
std::string copyText(const std::vector<RunLogEntry>& shown);

}  // namespace tarvix::panel
