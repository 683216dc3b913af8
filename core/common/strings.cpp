/*
 * ASCII text helpers that work byte by byte: case conversion and comparison change or fold only
 * the 26 letters, and Split and ReadDigits scan without copying the input.
 */
#include "common/strings.hpp"

namespace krav {

namespace {
constexpr char Upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    // At the last piece at is npos, so substr takes the whole rest; a trailing separator therefore
    // yields a final empty piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) noexcept {
  // Compared by subtraction so that pos + n cannot wrap; the first test keeps the difference from
  // underflowing.
  if (pos > s.size() || n > s.size() - pos) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Written only on success, so a failed read leaves the caller's value alone.
  out = v;
  return true;
}

}  // namespace krav
