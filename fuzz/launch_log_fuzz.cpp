// Any text as the start-up log: the review keeps and reports only lines of
// the input, in their order; what it keeps are well-formed lines it would
// keep again.
#include "fuzz_check.hpp"
#include "shell/launch_log.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launch_log_fuzz {

namespace {

bool inOrderSubset(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t at = 0;
  for (const auto& p : part) {
    while (at < whole.size() && whole[at] != p) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the running process id among the small ones.
  const std::int64_t pid = data[0] % 8;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto now = tarvix::foundation::DateTime::local(2026, 5, 4, 12, 0, 0);
  auto r = tarvix::shell::LaunchLogAnalyzer::analyze(lines, now, pid);
  FUZZ_CHECK(inOrderSubset(r.mergeLines, lines));
  FUZZ_CHECK(inOrderSubset(r.keepLines, lines));
  FUZZ_CHECK(r.mergeLines.size() + r.keepLines.size() <= lines.size());
  FUZZ_CHECK(r.endedBeforeFirstFrame >= 0 && std::size_t(r.endedBeforeFirstFrame) <= r.mergeLines.size());
  for (const auto& k : r.keepLines) FUZZ_CHECK(tarvix::shell::parseLaunchLine(k).has_value());
  auto again = tarvix::shell::LaunchLogAnalyzer::analyze(r.keepLines, now, pid);
  FUZZ_CHECK(again.keepLines == r.keepLines);
  FUZZ_CHECK(again.mergeLines.empty());
  return 0;
}

}  // namespace launch_log_fuzz
