// The range texts of the TUN settings: whatever parses names numbers that
// fit their type, one range per text, and reads the same again in decimal.
#include "fuzz_check.hpp"
#include "listener/tun/range.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace tun_range_fuzz {

namespace {

using namespace krav::listener::tun;

template <class T>
void Check(const std::vector<std::string>& texts) {
  auto r = parseRange(std::vector<Range<T>>{}, texts);
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().Message().empty());
    return;
  }
  FUZZ_CHECK(r->size() == texts.size());
  std::vector<std::string> again;
  for (const auto& x : *r) again.push_back(fmt::format("{}:{}", x.Start, x.End));
  auto r2 = parseRange(std::vector<Range<T>>{}, again);
  FUZZ_CHECK(r2.ok() && *r2 == *r);
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 32) {
    auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  Check<uint32_t>(lines);
  Check<uint16_t>(lines);
  return 0;
}

}  // namespace tun_range_fuzz
