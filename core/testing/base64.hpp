// Test support: raw-URL Base64 (no padding), the form VLESS encryption
// settings carry keys in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace krav::testsupport {

inline std::string RawURLBase64(std::span<const uint8_t> b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (uint8_t c : b) {
    v = v << 8 | c;
    bits += 8;
    while (bits >= 6) {
      out += a[(v >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += a[(v << (6 - bits)) & 63];
  return out;
}

}  // namespace krav::testsupport
