/*
 * Turns the helper's raw log text into the short tail that a crash report carries. helperLogTail
 * drives the work: it splits the text and, when the first line is the header, reads the exit code,
 * rewrites the stamps and cuts away earlier runs. With or without a header, the lines then pass
 * through finishTail, which filters and shortens them. The functions share no state, so each can
 * be called on its own.
 */
#include "core/helper_log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace tarvix::core {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    out.emplace_back(text.substr(start, i - start));
    // A "\r\n" pair is one line end: "a\r\nb" gives two lines, while "a\n\nb" keeps the empty line
    // between.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::string formatHelperLogLine(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits < 10 || digits >= line.size() || line[digits] != ' ') return std::string(line);
  std::int64_t millis = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + digits, millis);
  // The range of dates: 100,000,000 days either side of the epoch.
  constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000;
  // Digits that overflow 64 bits set ec, and the line then stays as it was.
  if (ec != std::errc() || end != line.data() + digits || millis > kMaxMillis) return std::string(line);
  // In a UTC zone "1700000000123 up" splits into 1700000000 seconds and 123 ms, giving
  // "22:13:20.123 up".
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::string(line);
  return fmt::format("{:02}:{:02}:{:02}.{:03} {}", local.tm_hour, local.tm_min, local.tm_sec, millis % 1000,
                     line.substr(digits + 1));
}

bool keepHelperLogLine(std::string_view line) {
  return line.find("level=info") == std::string_view::npos && line.find("level=debug") == std::string_view::npos;
}

std::vector<std::string> finishTail(std::vector<std::string> lines) {
  // Filtering comes before the cut, so chatty lines take no room: of 200 kept lines the first 50
  // go.
  std::erase_if(lines, [](const std::string& l) { return !keepHelperLogLine(l); });
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kTailLines));
  return lines;
}

HelperLogTail helperLogTail(std::string_view text) {
  HelperLogTail tail;
  auto lines = splitLines(text);
  if (!lines.empty() && lines.front().starts_with("# core:")) {
    const std::string& header = lines.front();
    if (auto at = header.find("code="); at != std::string::npos) {
      std::size_t i = at + 5;
      // Steps over a minus sign, so "code=-9" is parsed whole from i; "code=-" has no digits and
      // leaves exitCode unset.
      std::size_t j = i + (i < header.size() && header[i] == '-' ? 1 : 0);
      std::size_t k = j;
      while (k < header.size() && header[k] >= '0' && header[k] <= '9') ++k;
      std::int64_t code = 0;
      if (k > j) {
        auto [end, ec] = std::from_chars(header.data() + i, header.data() + k, code);
        if (ec == std::errc()) tail.exitCode = code;
      }
    }
    // header refers into this vector, so it must not be read after the erase.
    lines.erase(lines.begin());
    for (auto& l : lines) l = formatHelperLogLine(l);
    // Searches from the end for the newest start and keeps that line; without one, all lines stay.
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (lines[i].find("[helper] core started") == std::string::npos) continue;
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  tail.lines = finishTail(std::move(lines));
  return tail;
}

}  // namespace tarvix::core
