// The keyed token both ends of the HTTP-mask tunnel carry (a time stamp and
// an HMAC over mode, method and path), the early-data query field and the
// authorize answer's parser.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::sudoku::tunnel {

using tunnelClock = std::chrono::system_clock;

inline constexpr std::string_view kTunnelAuthLabel = "sudoku-httpmask-auth-v1:";

struct tunnelAuth {
  std::array<uint8_t, 32> key{};
  std::chrono::nanoseconds skew{};

  // Empty for no authenticator (see the free functions below).
  std::string token(std::string_view mode, std::string_view method, std::string_view path,
                    tunnelClock::time_point now) const;
  std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t stamp) const;
};
using tunnelAuthPtr = std::shared_ptr<const tunnelAuth>;

// None for a key of only blanks; a skew of zero or less is 60 s.
tunnelAuthPtr newTunnelAuth(std::string_view key, std::chrono::nanoseconds skew);
// No authenticator: the empty text.
std::string makeToken(const tunnelAuthPtr& a, std::string_view mode, std::string_view method,
                      std::string_view path, tunnelClock::time_point now);
// No authenticator: every value passes. A "Bearer " prefix is accepted.
bool verifyValue(const tunnelAuthPtr& a, std::string_view value, std::string_view mode, std::string_view method,
                 std::string_view path, tunnelClock::time_point now);

// Base64url without padding; errors read "illegal base64 data at input byte N".
std::string encodeRawURL(std::span<const uint8_t> b);
Result<std::vector<uint8_t>> decodeRawURL(std::string_view s);

// The URL with "ed" set to the payload; an empty payload leaves it unchanged.
Result<std::string> setEarlyDataQuery(std::string_view rawURL, std::span<const uint8_t> payload);
// The first "ed" value decoded; none (and no error) when absent or empty.
Result<std::vector<uint8_t>> parseEarlyDataQuery(const url::URL* u);

struct authorizeResponse {
  std::string token;
  std::vector<uint8_t> earlyPayload;
};
Result<authorizeResponse> parseAuthorizeResponse(std::span<const uint8_t> body);
std::string findAuthorizeField(std::span<const uint8_t> body, std::string_view prefix);

}  // namespace krav::transport::sudoku::tunnel
