// Any bytes as the app's log lines: the run log's grouping keeps every
// line once and in order, every entry but the oldest is headed by a
// stamped line, the issue filter keeps a subset in the same order, and the
// copy of all entries is the lines joined again.
#include "fuzz_check.hpp"
#include "panel/run_log.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace panel_run_log_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));

  const auto entries = groupRunLog(lines);
  std::vector<std::string> again;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    FUZZ_CHECK(!it->lines.empty());
    if (it != entries.rbegin()) FUZZ_CHECK(startsWithStamp(it->head()));
    for (std::size_t i = 1; i < it->lines.size(); ++i) FUZZ_CHECK(!startsWithStamp(it->lines[i]));
    again.insert(again.end(), it->lines.begin(), it->lines.end());
  }
  FUZZ_CHECK(again == lines);

  const auto issues = visibleEntries(entries, true);
  std::size_t at = 0;
  for (const auto& e : issues) {
    FUZZ_CHECK(isIssue(e));
    while (at < entries.size() && !(entries[at] == e)) ++at;
    FUZZ_CHECK(at < entries.size());
    ++at;
  }

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  FUZZ_CHECK(copyText(entries) == joined);
  return 0;
}

}  // namespace panel_run_log_fuzz
