// The 2022 edition's integers and time stamps on the wire: 64-bit
// big-endian, seconds since the epoch, and the 30-second window.
#pragma once

#include "transport/shadowsocks/shadowaead_2022.hpp"

#include <chrono>
#include <cstdint>

namespace krav::transport::shadowsocks::shadowaead2022 {

inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline uint64_t UnixSeconds(TimePoint t) {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}
inline bool InWindow(uint64_t stamp, TimePoint now) {
  int64_t diff = int64_t(stamp) - int64_t(UnixSeconds(now));
  return diff <= kTimeWindow.count() && -diff <= kTimeWindow.count();
}

}  // namespace krav::transport::shadowsocks::shadowaead2022
