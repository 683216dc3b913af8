// ASCII case and blank trimming for the keywords of rules and headers.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tarvix::profiles {

// The result points into the caller's text, which must outlive it; text of blanks alone gives an
// empty view.
inline std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

inline std::string upperAscii(std::string_view s) {
  std::string out(s);
  // The cast matters: a negative char, such as a UTF-8 byte, would be undefined behaviour for
  // toupper.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tarvix::profiles
