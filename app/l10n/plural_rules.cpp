/*
 * Picks the plural category of a count from the language part of a locale name, with the sign
 * dropped and the last digits deciding for Russian.
 */
#include "l10n/plural_rules.hpp"

#include <cmath>

namespace tarvix::l10n {

namespace {

// A name without a separator is returned whole; "zh_CN" and "zh-cn" both give "zh".
std::string_view languageOf(std::string_view name) {
  const auto at = name.find_first_of("_-");
  return at == std::string_view::npos ? name : name.substr(0, at);
}

}  // namespace

PluralCategory pluralCategory(std::string_view language, double count) {
  const double n = std::fabs(count);
  // Infinity equals its own floor, so isfinite is what sends it to other; NaN ends there too.
  const bool whole = std::isfinite(n) && n == std::floor(n);
  const std::string_view lang = languageOf(language);
  if (lang == "ja" || lang == "zh") return PluralCategory::other;
  if (!whole) return PluralCategory::other;
  if (lang == "ru") {
    // fmod is exact, so the last digits of any whole double are right.
    const double d = std::fmod(n, 10), h = std::fmod(n, 100);
    // 21 gives d 1 and h 21, so one; 11 gives h 11 and falls through to many, as 112 does with h
    // 12.
    if (d == 1 && h != 11) return PluralCategory::one;
    if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return PluralCategory::few;
    return PluralCategory::many;
  }
  return n == 1 ? PluralCategory::one : PluralCategory::other;
}

}  // namespace tarvix::l10n
