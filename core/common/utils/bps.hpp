// Bandwidth settings: "100 Mbps", "10 MBps", "1Gbps" or a plain number of
// megabits per second, read as bytes per second.
#pragma once

#include <cstdint>
#include <string_view>

namespace krav::utils {

// 0 for an empty or unreadable text, and for a result beyond 64 bits.
uint64_t StringToBps(std::string_view text);

}  // namespace krav::utils
