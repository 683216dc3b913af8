/*
 * Turns a header such as "upload=1; download=2; total=10" into a SubscriptionInfo, and that into
 * JSON. Spaces are dropped and ASCII letters lowered first, then the text is split at semicolons
 * and equals signs. Parsing does not fail as a whole: a bad value is logged and its field left
 * alone.
 */
#include "adapter/provider/subscription_info.hpp"

#include "common/log/log.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace krav::adapter::provider {

boost::json::object SubscriptionInfo::ToJSON() const {
  boost::json::object o;
  o["Upload"] = Upload;
  o["Download"] = Download;
  o["Total"] = Total;
  o["Expire"] = Expire;
  return o;
}

// Integers are tried first because a double loses digits above 2^53. The whole text must be used:
// "1.5e3" stops the integer read at the dot and becomes 1500 as a double, while "12gb" and an
// empty text fail.
Result<int64_t> parseValue(std::string_view text) {
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i, 10);
  if (ec == std::errc() && p == text.data() + text.size()) return i;
  // strtod wants a terminated text and accepts leading blanks, which the
  // header has none of after the spaces were removed; refuse other white space.
  std::string s(text);
  if (!s.empty() && !std::isspace(static_cast<unsigned char>(s[0]))) {
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && !std::isnan(d)) {
      constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
      // Casting a double outside the int64 range is undefined, so large values and infinities are
      // clamped.
      if (d >= kMax) return std::numeric_limits<int64_t>::max();
      if (d <= -kMax) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(std::trunc(d));
    }
  }
  return errorf("failed to parse value '{}'", text);
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  text.reserve(header.size());
  for (char c : header) {
    if (c == ' ') continue;
    text.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  SubscriptionInfo info;
  std::string_view rest = text;
  for (;;) {
    const size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq);
      // The value is parsed before the key is matched, so an unknown key with a bad value is
      // logged too. A repeated key keeps its last good value.
      auto v = parseValue(part.substr(eq + 1));
      if (!v.ok()) {
        log::Warnln("[Provider] get subscription-userinfo: {}", v.error().Message());
      } else if (key == "upload") {
        info.Upload = *v;
      } else if (key == "download") {
        info.Download = *v;
      } else if (key == "total") {
        info.Total = *v;
      } else if (key == "expire") {
        info.Expire = *v;
      }
    }
    // Must precede the removal: npos + 1 wraps to 0 and the loop would never end.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return info;
}

}  // namespace krav::adapter::provider
