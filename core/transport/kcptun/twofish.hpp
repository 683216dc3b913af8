// Twofish (256-bit keys here, as kcptun uses it), the block function only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace krav::transport::kcptun {

class Twofish {
 public:
  // key: 16, 24 or 32 bytes.
  Twofish(const uint8_t* key, size_t len);
  void EncryptBlock(const uint8_t in[16], uint8_t out[16]) const;

 private:
  uint32_t g(uint32_t x) const;
  std::array<uint32_t, 40> k_{};
  std::array<uint32_t, 4> s_{};  // S_0 .. S_{k-1}
  int n_ = 0;                    // key length in 64-bit words
};

}  // namespace krav::transport::kcptun
