/*
 * Turns reals and durations into the text that appendValueText uses.
 */
#include "foundation/value.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tarvix::foundation {

std::string realText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // to_chars writes 1.0 as "1", so ".0" is added; 0.1 and 1e+30 stay.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string durationText(std::chrono::microseconds d) {
  std::int64_t us = d.count();
  const char* sign = us < 0 ? "-" : "";
  if (us < 0) us = -us;
  std::int64_t h = us / 3'600'000'000LL;
  us %= 3'600'000'000LL;
  // 3000000 microseconds give 0:00:03.000000; the hours are not padded.
  return fmt::format("{}{}:{:02}:{:02}.{:06}", sign, h, us / 60'000'000, us / 1'000'000 % 60,
                     us % 1'000'000);
}

}  // namespace tarvix::foundation
