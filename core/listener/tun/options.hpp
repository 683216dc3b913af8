// The TUN settings' texts that are parsed when a listener starts: the
// dns-hijack entries and the hardware addresses. Plain parsers (no I/O).
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace krav::listener::tun {

// A hardware address in colon, hyphen or dot form (6, 8 or 20 bytes).
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);
// A dns-hijack entry: the part after "://" when there is one, the first
// "any" read as 0.0.0.0, then an IP address and a port; errors read "parse
// dns-hijack url error: " and the cause.
Result<AddrPort> ParseDnsHijack(std::string_view entry);

}  // namespace krav::listener::tun
