// Bech32 text of binary keys (checksum constant 1), as age writes its
// secret keys and recipients. Unlike the address form it has no length limit.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::config::bech32 {

struct Decoded {
  std::string hrp;  // lower-case
  std::vector<uint8_t> data;
};

// hrp + "1" + data + checksum, in lower case (hrp must be lower-case).
std::string Encode(std::string_view hrp, std::span<const uint8_t> data);
// Accepts all-lower or all-upper text.
Result<Decoded> Decode(std::string_view text);

}  // namespace krav::config::bech32
