// The SOCKS5 UDP datagram header as the UDP half reads it: plain code over
// bytes, so the fuzz targets can drive it.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>

namespace krav::listener::socks {

// Length of the SOCKS address at the start of b; 0 when it is not whole or
// its type is unknown.
size_t SocksAddrLen(std::span<const uint8_t> b);

struct Datagram {
  std::span<const uint8_t> addr;  // views into the datagram
  std::span<const uint8_t> payload;
};

// Reserved bytes zero, fragment zero, a whole address; else an error.
Result<Datagram> ParseDatagram(std::span<const uint8_t> packet);

}  // namespace krav::listener::socks
