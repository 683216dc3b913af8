// The byte copy of the streams' hot paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krav::transport::quic {

// memcpy, except when the destination lies just past the source modulo a
// 4 KiB page: glibc copies large blocks with REP MOVSB, which some CPUs
// (AMD EPYC here) run about 15 times slower at such a distance (2.8
// against 45 GB/s for 42 KB). Pieces of 2 KiB take glibc's vector loop
// instead, at full speed. Where the bytes land depends on where the
// buffers were allocated and on frame heads, so any relay meets it.
inline void CopyBytes(void* dst, const void* src, size_t n) {
  constexpr size_t kPiece = 2048;
  const uintptr_t distance = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
  if (n <= kPiece || distance == 0 || distance >= 64) {
    std::memcpy(dst, src, n);
    return;
  }
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (size_t at = 0; at < n; at += kPiece) {
    size_t k = std::min(kPiece, n - at);
#if defined(__GNUC__)
    // Knowing k <= 2 KiB, the compiler would inline the copy as REP MOVSQ,
    // which is just as slow here: the call goes to glibc.
    asm("" : "+r"(k));
#endif
    std::memcpy(d + at, s + at, k);
  }
}

}  // namespace krav::transport::quic
