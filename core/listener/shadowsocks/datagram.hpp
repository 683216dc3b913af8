// The target address at the front of a decrypted classic datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace krav::listener::shadowsocks {

// The length of the SOCKS5 address at the front of b (type 1: 7 bytes,
// type 3: 4 plus the name's length, type 4: 19); 0 when b does not hold a
// whole one, or names another type (the datagram is dropped).
size_t DatagramAddrLen(std::span<const uint8_t> b);

}  // namespace krav::listener::shadowsocks
