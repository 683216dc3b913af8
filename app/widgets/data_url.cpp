#include "widgets/data_url.hpp"

#include <array>
#include <cstdint>

namespace tarvix::widgets {

namespace {

constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  t['-'] = 62;  // URL-safe alphabet
  t['_'] = 63;
  return t;
}();

// The pattern's "." stops at a line end: \n, \r, and U+2028 / U+2029 in UTF-8.
std::string_view toLineEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r') return s.substr(0, i);
    if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
      return s.substr(0, i);
  }
  return s;
}

std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < in.size() - pad; ++i) {
    std::int8_t v = kDecode[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::nullopt;  // also an "=" before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
    }
  }
  // The last quantum: 3 sextets give 2 bytes, 2 give 1; the unused low bits
  // must be zero, as a canonical encoding has them.
  if (pad == 1) {
    if (acc & 0x3) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  } else if (pad == 2) {
    if (acc & 0xF) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 4));
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeDataUrl(std::string_view text) {
  static constexpr std::string_view kMarker = "base64,";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return decodeBase64(toLineEnd(text.substr(at + kMarker.size())));
}

}  // namespace tarvix::widgets
