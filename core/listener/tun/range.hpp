// Range texts of the TUN settings ("first:last"), as the user-id and port
// exclusion lists write them.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace krav::listener::tun {

template <class T>
struct Range {
  T Start = 0;
  T End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Appends one range per text to list. Each text is two unsigned numbers
// joined by ':' (decimal, or with a 0x, 0o or 0b prefix, or a leading 0 for
// octal); a start above the end is kept as given. The errors read "missing
// ':' in range: ", "missing range start: ", "missing range end: " with the
// text, or "parse range start"/"parse range end" with the cause. A number
// that does not fit T is refused (never cut to its low bits).
Result<std::vector<Range<uint32_t>>> parseRange(std::vector<Range<uint32_t>> list,
                                                 const std::vector<std::string>& texts);
Result<std::vector<Range<uint16_t>>> parseRange(std::vector<Range<uint16_t>> list,
                                                 const std::vector<std::string>& texts);

}  // namespace krav::listener::tun
