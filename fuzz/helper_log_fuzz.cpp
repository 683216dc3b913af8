// Random text as the helper's /logs answer: the tail for the crash report
// never exceeds its 150 lines and never keeps a filtered line.
#include "core/helper_log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace helper_log_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tail = tarvix::core::helperLogTail(text);
  if (tail.lines.size() > tarvix::core::kTailLines) std::abort();
  for (const auto& l : tail.lines)
    if (!tarvix::core::keepHelperLogLine(l)) std::abort();
  for (const auto& l : tarvix::core::splitLines(text)) (void)tarvix::core::formatHelperLogLine(l);
  return 0;
}

}  // namespace helper_log_fuzz
