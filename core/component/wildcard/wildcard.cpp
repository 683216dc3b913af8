#include "component/wildcard/wildcard.hpp"

#include <cstddef>

namespace krav::component::wildcard {
namespace {

// Linear scan that remembers only the last "*" and where its run began; on a
// mismatch that "*" takes one more byte.
bool matchByString(std::string_view pattern, std::string_view text) noexcept {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starText = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  for (; p < pattern.size(); ++p) {
    if (pattern[p] != '*') return false;
  }
  return true;
}

}  // namespace

bool Match(std::string_view pattern, std::string_view text) noexcept {
  if (pattern.empty()) return text.empty();
  if (pattern == "*" || pattern == text) return true;
  return matchByString(pattern, text);
}

}  // namespace krav::component::wildcard
