// The realm API's request bodies and the checks on their fields. A body is
// one JSON object whose keys match without regard to ASCII case (a later
// duplicate wins); other keys are ignored and whatever follows the object
// is not read. Plain code: the fuzz tree drives it.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::listener::hysteria2_realm {

inline constexpr size_t kMaxAddresses = 8;
inline constexpr size_t kNonceHex = 32;
inline constexpr size_t kObfsHex = 64;

struct RealmBody {
  // Absent or null: nullopt; an empty list is a list.
  std::optional<std::vector<std::string>> addresses;
  std::string nonce;
  std::string obfs;
};

// "invalid json" for anything but an object of that shape. An empty (or
// blank) body is an empty record when emptyOK, else "invalid json".
Result<RealmBody> DecodeBody(std::string_view body, bool emptyOK = false);

// "at least one address required", "too many addresses (max 8)",
// "invalid address: %s": each entry an IP address with port, IPv6 in
// brackets (a zone allowed), port 0 allowed.
Error ValidateAddresses(const std::vector<std::string>& addresses);
// "%s must be %d hex characters", then "%s must be valid hex".
Error ValidateHexField(std::string_view name, std::string_view value, size_t length);

}  // namespace krav::listener::hysteria2_realm
