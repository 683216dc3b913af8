// Locale names: the supported locales, the parsing of a stored locale text,
// the canonical and short forms of a name and the resolution of a name
// against a set of known names. Plain C++ (no Qt), so the parsing and the
// resolution can be fuzzed on their own.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::l10n {

// A language code with an optional script and country. A present but
// empty country is kept apart from an absent one: loading names such a
// locale by its language alone.
struct Locale {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;

  bool operator==(const Locale&) const = default;
};

// The present parts joined with "_": language, script, country ("zh_CN").
std::string localeText(const Locale& locale);

// The locales the app offers, in this order: English, Japanese, Russian,
// Chinese (China).
const std::array<Locale, 4>& supportedLocales();

// The names that have a message table, in the loaders' order.
inline constexpr std::array<std::string_view, 4> kTableNames{"en", "ja", "ru", "zh_CN"};

// A stored locale text split at "_": language; language and country;
// language, script and country. Any other number of parts, or no text,
// gives none. Nothing is validated or case-changed; "" gives a locale with
// an empty language.
std::optional<Locale> parseLocale(std::optional<std::string_view> text);

// The facility's canonical name: "C" gives "en_ISO"; a name of at least 5
// characters with "-" or "_" at index 2 (else 3) becomes language "_"
// region, the region upper-cased when it has at most 3 characters ("zh-cn"
// gives "zh_CN"); anything else is returned unchanged.
std::string canonicalLocaleName(std::string_view name);

// The short form: "invalid" gives "in"; the part before a "-" or "_" at
// index 2 or 3, lower-cased; a name of 2 or 3 characters lower-cased; any
// other name unchanged.
std::string shortLocaleName(std::string_view name);

// The swap of a deprecated language code and its replacement (whole names
// only): iw/he, fil/tl, id/in, no/nb; any other name unchanged.
std::string swappedLocaleName(std::string_view name);

// The name tried for `name` against `exists`: the name itself, then its
// canonical form, its short form, the swap of the name, of its short form
// and of its canonical form, and finally "fallback". None when nothing
// passes. An absent name resolves `current` instead.
std::optional<std::string> resolveLocaleName(std::optional<std::string_view> name,
                                             std::string_view current,
                                             const std::function<bool(std::string_view)>& exists);

// True for the names that have a loader ("en", "ja", "ru", "zh_CN").
bool messagesExistFor(std::string_view name);

// True for the names that have a table object, compared exactly.
bool hasLocaleMessages(std::string_view name);

}  // namespace tarvix::l10n
