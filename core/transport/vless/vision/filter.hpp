// XTLS Vision without I/O: the frame head, the padding lengths, the cut of
// a large write at inner record starts, and the watch over the first
// chunks that tells whether the proxied bytes are TLS and of which kind.
// Shared by the connection and the fuzz build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::vless::vision {

inline constexpr uint8_t kCommandContinue = 0;
inline constexpr uint8_t kCommandEnd = 1;
inline constexpr uint8_t kCommandDirect = 2;

inline constexpr size_t kFrameHead = 5;          // command, content and padding lengths
inline constexpr size_t kFrameHeadWithUUID = 21;  // the first frame of a direction
inline constexpr size_t kPieceLimit = 8171;       // pieces stay under this, so a frame fits 8192
inline constexpr size_t kLongPaddingBase = 900;
inline constexpr int kPacketsToFilter = 8;

// "TLS_AES_128_GCM_SHA256" and the other TLS 1.3 suites; empty for others.
std::string_view CipherSuiteName(uint16_t suite);

struct FrameHead {
  uint8_t command = 0;
  uint16_t content = 0;
  uint16_t padding = 0;
};
// The 5 bytes after the optional UUID.
FrameHead ParseFrameHead(std::span<const uint8_t, kFrameHead> b);

// Padding for content of length n: long (content and padding together 900
// to 1399 bytes) for TLS, else below 256; none from 900 bytes on. rnd(k)
// gives a number in [0, k).
uint16_t PaddingLength(size_t n, bool longPadding, const std::function<uint32_t(uint32_t)>& rnd);

// One frame: the UUID when given, the head, the content, zero padding.
std::vector<uint8_t> EncodeFrame(const std::array<uint8_t, 16>* uuid, uint8_t command,
                                 std::span<const uint8_t> content, uint16_t padding);

// Where a write is cut: the lengths of its pieces in order, each under
// kPieceLimit; a piece ends before the last inner application-data record
// start found 21 to 8171 bytes in, else after 4096 bytes.
std::vector<size_t> ReshapeLengths(std::span<const uint8_t> data);

// The watch over the first chunks both ways.
struct FilterState {
  int packetsToFilter = kPacketsToFilter;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  uint16_t cipher = 0;
  uint16_t remainingServerHello = 0;
};
// Inspects one chunk read or written while packetsToFilter > 0.
void FilterTLS(FilterState& s, std::span<const uint8_t> chunk);

// Whether b starts an inner application-data record (17 03 03).
bool IsApplicationData(std::span<const uint8_t> b);

}  // namespace krav::transport::vless::vision
