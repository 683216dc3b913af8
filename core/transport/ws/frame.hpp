// The byte formats of WebSocket without any I/O: frame headers (RFC 6455),
// the upgrade request a server reads and the answer a client checks. The
// stream layer reads through these, and so do the fuzz targets.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::ws {

inline constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
// The largest frame header: 2 bytes, 8 length bytes, 4 mask bytes.
inline constexpr size_t kFrameHeadroom = 14;
// An upgrade answer or request head longer than this is refused.
inline constexpr size_t kMaxHeadSize = 16 * 1024;

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint32_t mask = 0;  // first mask byte in the low byte
  uint64_t length = 0;
  size_t size = 0;  // bytes of the header
};

// The header at the start of b: 0 when h holds it, else the number of bytes
// the header has in all (more than b holds). Fails for a control frame over
// 125 bytes and for a 64-bit length with the top bit set.
Result<size_t> ParseFrameHeader(std::span<const uint8_t> b, FrameHeader& h);
size_t FrameHeaderLen(uint64_t n, bool masked);
// Writes the header of a frame of n payload bytes; gives its length.
size_t PutFrameHeader(uint8_t* out, uint8_t first, bool masked, uint32_t mask, uint64_t n);
// A whole frame, the payload masked when asked.
std::vector<uint8_t> EncodeFrame(uint8_t opcode, bool fin, bool masked, uint32_t mask, std::span<const uint8_t> payload);

// A header name as HTTP/1.1 writers send it: the first letter and every
// letter after a hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

// A request head as a server read it.
struct UpgradeRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Fields;
  // The first value of name, compared without regard to case; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};
// A request head up to and including its empty line.
Result<UpgradeRequest> ParseUpgradeRequest(std::string_view head);

// Upgrade is exactly "websocket" and there is no Sec-WebSocket-Key.
bool IsV2rayHttpUpdate(const UpgradeRequest& req);

// The check of an upgrade answer head: 101, Connection "upgrade" and
// Upgrade "websocket" without regard to case, and in WebSocket mode the
// accept value of key.
Status CheckUpgradeAnswer(std::string_view head, bool rawMode, std::string_view key);

}  // namespace krav::transport::ws
