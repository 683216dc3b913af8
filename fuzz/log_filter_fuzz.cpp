// Any bytes as a log payload and as the logs page's search text: the
// filter never fails, keeps buffer order, an empty query and no keyword
// pass everything, a level keyword passes only its level, and an ASCII
// text matches itself in upper case.
#include "fuzz_check.hpp"
#include "pages/logs/logs_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace log_filter_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::pages::logs;
  namespace f = tarvix::foundation;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size / 2;
  const std::string payload(text.substr(0, cut));
  const std::string query(text.substr(cut));

  std::vector<f::Log> logs;
  const f::LogLevel levels[] = {f::LogLevel::debug, f::LogLevel::info, f::LogLevel::warning, f::LogLevel::error};
  for (int i = 0; i < 4; ++i)
    logs.push_back(f::Log{.logLevel = levels[i], .payload = payload, .dateTime = std::to_string(i)});

  FUZZ_CHECK(filterLogs(logs, {}, "").size() == logs.size());
  const auto shown = filterLogs(logs, {}, query);
  for (std::size_t i = 1; i < shown.size(); ++i) FUZZ_CHECK(shown[i - 1].dateTime < shown[i].dateTime);
  const auto errors = filterLogs(logs, {"error"}, query);
  FUZZ_CHECK(errors.size() <= 1);
  for (const auto& l : errors) FUZZ_CHECK(l.logLevel == f::LogLevel::error);
  FUZZ_CHECK(filterLogs(logs, {"error", "info"}, query).empty());

  (void)lowerText(text);
  bool ascii = true;
  for (unsigned char c : payload) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string upper = payload;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    FUZZ_CHECK(filterLogs(logs, {}, upper).size() == logs.size());
  }
  return 0;
}

}  // namespace log_filter_fuzz
