// The gun message format without any I/O: 0x00, a 32-bit length, 0x0A (the
// protobuf key of field 1), the payload length as a varint, the payload.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace krav::transport::gun {

size_t VarintLen(uint64_t v);
// The bytes in front of a payload of n bytes.
size_t MessageHeaderSize(size_t n);
// Writes them; gives their count.
size_t PutMessageHeader(uint8_t* out, size_t n);
// One message around payload.
std::vector<uint8_t> EncodeMessage(std::span<const uint8_t> payload);

// The header at the start of b: 0 when payload holds the payload length
// (the header being size bytes), else the bytes the header needs so far.
// The prefix and the key are not checked; a varint past 64 bits is
// "invalid length".
Result<size_t> ParseMessageHeader(std::span<const uint8_t> b, uint64_t& payload, size_t& size);

}  // namespace krav::transport::gun
