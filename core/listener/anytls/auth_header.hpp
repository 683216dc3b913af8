// The authentication header an AnyTLS client sends first: the SHA-256
// digest of its password, a 2-byte padding length, that much padding.
// Plain code: the fuzz tree drives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace krav::listener::anytls {

inline constexpr size_t kDigestSize = 32;

// The authentication header at the start of b: the digest and the whole
// header's length, or the total length needed so far (need > b.size()).
struct AuthHeader {
  std::optional<std::array<uint8_t, kDigestSize>> digest;
  size_t used = 0;
  size_t need = 0;
};
AuthHeader ParseAuthHeader(std::span<const uint8_t> b);

}  // namespace krav::listener::anytls
