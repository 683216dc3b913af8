// Reading the core's last output for a crash report, free of Qt (the fuzz
// build takes it): the helper's /logs text with its "# core:" header, the
// stamps of its lines, and the filter of chatty levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::core {

// Split at line feeds, carriage returns or both; a last line without an end
// counts, an empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text);

// "<ten or more digits> <rest>" whose digits are a time in milliseconds
// since the epoch becomes "<HH:MM:SS.mmm> <rest>" in local time; any other
// line stays as it is.
std::string formatHelperLogLine(std::string_view line);

// False for lines with "level=info" or "level=debug".
bool keepHelperLogLine(std::string_view line);

struct HelperLogTail {
  std::vector<std::string> lines;
  // From a first line "# core: ... code=<n>".
  std::optional<std::int64_t> exitCode;
};

// The helper's /logs text as the crash report shows it: without the
// "# core:" header (its exit code taken), stamps rewritten, starting at the
// last "[helper] core started" line, chatty lines dropped, the last 150 kept.
// Text without the header keeps its lines as they are (still filtered and
// cut).
HelperLogTail helperLogTail(std::string_view text);

// The filter and the cut to the last 150 lines shared by both launch modes.
std::vector<std::string> finishTail(std::vector<std::string> lines);

inline constexpr std::size_t kTailLines = 150;

}  // namespace tarvix::core
