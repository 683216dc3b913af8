#pragma once

#include "common/netip.hpp"

#include <cstdint>
#include <string_view>

namespace krav::listener::tun {

// An address and port written as text, for the tables of the TUN tests.
inline AddrPort AP(std::string_view ip, uint16_t port) { return {*IpAddr::Parse(ip), port}; }

}  // namespace krav::listener::tun
