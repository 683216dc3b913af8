// Any bytes as a group icon's data URL: the decoder never reads past its
// input, gives at most 3 bytes per 4 of payload, and what it decodes comes
// back unchanged when encoded again under the same marker.
#include "fuzz_check.hpp"
#include "widgets/data_url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace data_url_fuzz {

namespace {

std::string encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = tarvix::widgets::decodeDataUrl(text);
  if (!decoded) return 0;
  const auto at = text.find("base64,");
  FUZZ_CHECK(at != std::string_view::npos);
  FUZZ_CHECK(!decoded->empty());
  FUZZ_CHECK(decoded->size() <= (size - at - 7) / 4 * 3);
  // Canonical form: a decoded payload is the encoding of its bytes.
  const auto again = tarvix::widgets::decodeDataUrl("data:x;base64," + encode(*decoded));
  FUZZ_CHECK(again && *again == *decoded);
  return 0;
}

}  // namespace data_url_fuzz
