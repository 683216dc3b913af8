// The controller's byte-level helpers, without coroutines (the fuzz
// targets build them alone): WebSocket frame heads, path parameters and
// the route pattern walk, the constant-time compare.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::hub::route {

// The header of one final, unmasked server frame of op and length n: 2, 4
// or 10 bytes.
std::string wsFrameHeader(uint8_t op, uint64_t n);

// One client frame's head as far as it is in b: the bytes of the head
// (0: not complete yet), or an error for frames this server refuses
// (unmasked, reserved bits, unknown operations, long or fragmented control
// frames, data frames above kWsClientFrameMax).
struct WsFrameHead {
  size_t headBytes = 0;
  uint8_t op = 0;
  bool fin = false;
  uint64_t length = 0;
};
// The streams expect nothing from the client at all.
inline constexpr uint64_t kWsClientFrameMax = 64 * 1024;
Result<WsFrameHead> ParseClientFrameHead(std::span<const uint8_t> b);

// Equal texts compared over every byte, so the time does not tell where
// they differ; different lengths are unequal.
bool safeEqual(std::string_view a, std::string_view b);

// The path text unescaped; the raw text when it does not decode.
std::string getEscapeParam(std::string_view raw);

// Whether path matches pattern ("/a/{x}/b", a final "*" takes the rest);
// params gets the parameters in order, unescaped ({id} as sent).
bool MatchPattern(std::string_view pattern, std::string_view path, std::vector<std::string>& params);

}  // namespace krav::hub::route
