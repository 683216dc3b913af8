// Letter-case helpers of the geodata files: codes, list names and domain
// patterns compare and lower-case ASCII letters only.
#pragma once

#include <string>
#include <string_view>

namespace krav::component::geodata {

inline char LowerASCIIChar(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCIIChar(c);
  return out;
}

inline bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCIIChar(a[i]) != LowerASCIIChar(b[i])) return false;
  return true;
}

}  // namespace krav::component::geodata
