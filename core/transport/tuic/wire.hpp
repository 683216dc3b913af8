// Big-endian fields and the command-head check both versions decode with.
#pragma once

#include "transport/tuic/common.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace krav::transport::tuic::wire {

inline void Put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
inline void Put32(std::vector<uint8_t>& o, uint32_t v) {
  Put16(o, uint16_t(v >> 16));
  Put16(o, uint16_t(v));
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }

// Whether b starts with a head of the type; otherwise need is what b must
// hold first, or err tells of another type.
inline bool Head(std::span<const uint8_t> b, uint8_t type, size_t& need, Error& err) {
  if (b.size() < 2) {
    need = 2;
    return false;
  }
  if (b[1] != type) {
    err = ErrCommandType(b[1]);
    need = 0;
    return false;
  }
  return true;
}

}  // namespace krav::transport::tuic::wire
