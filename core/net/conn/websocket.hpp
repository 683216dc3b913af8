// The key arithmetic of WebSocket (RFC 6455): the server's accept value and
// the masking of frame payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krav::net {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key: base64 of
// the SHA-1 of the key and the protocol's GUID. The key counts as exactly 24
// bytes: longer keys are cut, shorter ones padded with zero bytes.
std::string GetWebSocketSecAccept(std::string_view key);

// Masks or unmasks data in place. The key's least significant byte masks the
// first byte, so a frame header carries the key in little-endian order.
// Returns the key rotated so that a call on the bytes that follow continues
// the mask.
uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> data);

}  // namespace krav::net
