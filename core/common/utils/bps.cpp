#include "common/utils/bps.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace krav::utils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The white space of the bandwidth pattern: tab, line feed, form feed,
// carriage return and blank.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// An optional sign and digits that fit a signed 64-bit integer.
bool ParseWholeNumber(std::string_view s, int64_t& out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (!IsDigit(s[k])) return false;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);  // from_chars takes only "-"
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// digits, white space, an optional K/M/G/T, then "Bps" or "bps".
uint64_t ParseUnits(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return 0;
  const std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsSpace(s[i])) ++i;
  uint64_t multiplier = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': multiplier = 1000; ++i; break;
      case 'M': multiplier = 1000000; ++i; break;
      case 'G': multiplier = 1000000000; ++i; break;
      case 'T': multiplier = 1000000000000; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  const bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;

  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;  // beyond 64 bits
  unsigned __int128 product = static_cast<unsigned __int128>(value) * multiplier;
  if (bits) product /= 8;
  if (product > std::numeric_limits<uint64_t>::max()) return 0;
  return static_cast<uint64_t>(product);
}

}  // namespace

uint64_t StringToBps(std::string_view text) {
  if (text.empty()) return 0;
  if (int64_t n; ParseWholeNumber(text, n)) {
    if (n < 0) return 0;  // "-5 Mbps" does not read
    return ParseUnits(std::to_string(n) + " Mbps");
  }
  return ParseUnits(text);
}

}  // namespace krav::utils
