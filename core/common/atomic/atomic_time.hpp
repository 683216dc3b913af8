// Text form of points in time for the serialised forms of the cells.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace krav::atomic {

// RFC 3339 in UTC with the fractional seconds that are not zero. An empty
// cell holds the clock's epoch, so it writes 1970-01-01T00:00:00Z.
std::string FormatTime(std::chrono::system_clock::time_point t);
// RFC 3339 with optional fractional seconds and a Z or +hh:mm offset.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

}  // namespace krav::atomic
