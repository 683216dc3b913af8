/*
 * Turns colon-separated texts into numeric ranges: both overloads move their list into one
 * template, which splits each text and parses its halves against the element type's maximum. The
 * first bad text ends the call with an error, so a partly extended list is never returned.
 */
#include "listener/tun/range.hpp"

#include <limits>
#include <string_view>

namespace krav::listener::tun {

namespace {

// 99 is above every base used here, so the caller's digit check also refuses signs, spaces and
// underscores.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned number of at most max in base notation: 0x, 0o, 0b, a
// leading 0 (octal) or decimal.
Result<uint64_t> parseUnsigned(std::string_view text, uint64_t max) {
  const std::string quoted = fmt::format("parsing \"{}\": ", text);
  std::string_view s = text;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers a letter and leaves digits unchanged, so 0X works like 0x.
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    // "017" leaves "17", octal for 15; "0x" leaves nothing and is refused below.
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  if (s.empty()) return errorf("{}invalid syntax", quoted);
  uint64_t v = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return errorf("{}invalid syntax", quoted);
    v = v * base + static_cast<uint64_t>(d);
    // Checked per digit, v stays within max before each multiplication, so 64 bits cannot overflow
    // for the 16-bit and 32-bit limits.
    if (v > max) return errorf("{}value out of range", quoted);
  }
  return v;
}

template <class T>
Result<std::vector<Range<T>>> parseRanges(std::vector<Range<T>> list, const std::vector<std::string>& texts) {
  constexpr uint64_t max = std::numeric_limits<T>::max();
  for (const auto& text : texts) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return errorf("missing ':' in range: {}", text);
    if (colon == 0) return errorf("missing range start: {}", text);
    if (colon == text.size() - 1) return errorf("missing range end: {}", text);
    auto start = parseUnsigned(std::string_view(text).substr(0, colon), max);
    if (!start.ok()) return wrapf(start.error(), "parse range start: {}", start.error());
    // A second colon stays in this half and fails as a digit: "1:2:3" is refused.
    auto end = parseUnsigned(std::string_view(text).substr(colon + 1), max);
    if (!end.ok()) return wrapf(end.error(), "parse range end: {}", end.error());
    list.push_back({static_cast<T>(*start), static_cast<T>(*end)});
  }
  return list;
}

}  // namespace

Result<std::vector<Range<uint32_t>>> parseRange(std::vector<Range<uint32_t>> list,
                                                 const std::vector<std::string>& texts) {
  return parseRanges(std::move(list), texts);
}

Result<std::vector<Range<uint16_t>>> parseRange(std::vector<Range<uint16_t>> list,
                                                 const std::vector<std::string>& texts) {
  return parseRanges(std::move(list), texts);
}

}  // namespace krav::listener::tun
