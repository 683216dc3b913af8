// UUIDs: 16-byte values with the canonical 36-character lower-case text form.
#pragma once

#include "common/result.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace krav::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in lower case.
  std::string String() const;
  bool IsNil() const noexcept;
  uint8_t Version() const noexcept { return bytes[6] >> 4; }

  // The canonical form or 32 hexadecimal digits, either bare, inside "{}"
  // or behind "urn:uuid:"; digits of either case.
  static Result<UUID> Parse(std::string_view text);

  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Random (version 4) from the system's cryptographic source.
UUID NewUUIDV4();
// Name-based with SHA-1 (version 5).
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The text itself when it reads as a UUID, else the version-5 UUID of the
// text in the nil namespace, so any text can serve as a user identifier.
UUID UUIDMap(std::string_view text);

}  // namespace krav::utils

template <>
struct std::hash<krav::utils::UUID> {
  size_t operator()(const krav::utils::UUID& u) const noexcept {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = a << 8 | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = b << 8 | u.bytes[i];
    return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
  }
};
