/*
 * Parses a growing buffer without consuming it: callers append until need is met and call again.
 */
#include "listener/anytls/auth_header.hpp"

#include <algorithm>

namespace krav::listener::anytls {

AuthHeader ParseAuthHeader(std::span<const uint8_t> b) {
  AuthHeader h;
  if (b.size() < kDigestSize + 2) {
    h.need = kDigestSize + 2;
    return h;
  }
  // The padding length is big-endian: bytes 1 and 0 mean 256, so total is 290.
  size_t total = kDigestSize + 2 + (size_t(b[kDigestSize]) << 8 | b[kDigestSize + 1]);
  if (b.size() < total) {
    h.need = total;
    return h;
  }
  std::array<uint8_t, kDigestSize> d{};
  std::copy_n(b.begin(), kDigestSize, d.begin());
  h.digest = d;
  h.used = total;
  return h;
}

}  // namespace krav::listener::anytls
