// Snappy's framing format, as the peer's compressed streams use it: a
// stream identifier chunk first, then chunks of at most 64 KiB of input,
// each compressed (type 0) or stored (type 1) with the masked CRC-32C of its
// uncompressed bytes. Skippable chunks (0x80-0xfe) are skipped; reserved
// unskippable ones (0x02-0x7f) end the stream with an error.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::kcptun {

inline constexpr size_t kSnappyMaxBlock = 65536;
// The longest chunk body: a 64 KiB block compressed at worst, and its CRC.
inline constexpr size_t kSnappyMaxChunk = 76494;

uint32_t Crc32c(std::span<const uint8_t> b);
uint32_t MaskedCrc(std::span<const uint8_t> b);

// Appends data as framed chunks to out; the stream identifier goes first
// when first is set.
void SnappyFrameEncode(std::span<const uint8_t> data, bool first, std::vector<uint8_t>& out);

// The reader side as a push parser: feed bytes, take decoded bytes.
class SnappyFrameDecoder {
 public:
  // Consumes what it can of in; decoded bytes are appended to out. An error
  // is final.
  Status Feed(std::span<const uint8_t> in, std::string& out);

 private:
  Status chunk(uint8_t type, std::span<const uint8_t> body, std::string& out);
  std::vector<uint8_t> pending_;
  bool header_ = false;
  Error err_;
};

}  // namespace krav::transport::kcptun
