// Destinations as listeners receive them: a SOCKS address in wire form, or
// the host part of an HTTP CONNECT request. Plain functions over bytes and
// text, so the fuzz targets can drive them.
#pragma once

#include "common/metadata.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace krav::adapter::inbound {

// Host names are lower-cased here, once, so rules, sets and caches see one
// form; a name that no host may have (a NUL, control bytes, URL
// delimiters) sets no destination.
//
// Type 1: DstIP from 4 bytes; type 3: Host from the name, trailing dots
// removed, lower-cased; type 4: DstIP from 16 bytes (IPv4-mapped unmapped); DstPort from
// the big-endian port after the address. Anything else (another type, too
// few bytes) sets nothing and gives false.
bool SetDestinationFromSocksAddr(Metadata& metadata, std::span<const uint8_t> addr);

// The host part of a CONNECT request's URL ("example.com:443",
// "[2001:db8::1]:443", "example.com"): split at the last colon when a
// decimal port (maybe empty) follows, brackets dropped, trailing dots
// removed, an empty port taken as 80. Errors are ignored.
void SetDestinationFromConnectHost(Metadata& metadata, std::string_view host);

}  // namespace krav::adapter::inbound
