/*
 * Turns locale texts into parts and back, and finds which known name answers for a given one. The
 * canonical, short and swapped forms are built from strings alone, and `resolveLocaleName` offers
 * them in turn to the caller's `exists` test. The same resolution therefore serves both the
 * compiled-in names and the names registered so far. Nothing here changes shared state.
 */
#include "l10n/locale_loading.hpp"

#include <algorithm>

namespace tarvix::l10n {

namespace {

// ASCII only and independent of the C locale, so the bytes of other characters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool separator(char c) { return c == '-' || c == '_'; }

}  // namespace

std::string localeText(const Locale& locale) {
  std::string out = locale.language;
  if (locale.script) out += "_" + *locale.script;
  if (locale.country) out += "_" + *locale.country;
  return out;
}

// The first entry is what `resolveAppLocale` falls back to, so the order matters.
const std::array<Locale, 4>& supportedLocales() {
  static const std::array<Locale, 4> locales{
      Locale{"en", std::nullopt, std::nullopt},
      Locale{"ja", std::nullopt, std::nullopt},
      Locale{"ru", std::nullopt, std::nullopt},
      Locale{"zh", std::nullopt, std::string("CN")},
  };
  return locales;
}

std::optional<Locale> parseLocale(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::array<std::string_view, 3> parts;
  std::size_t count = 0, start = 0;
  const std::string_view s = *text;
  while (true) {
    const std::size_t at = s.find('_', start);
    // Tested before the store, so "a_b_c_d" is refused at its fourth part instead of writing past
    // the array.
    if (count == parts.size()) return std::nullopt;  // a fourth part
    // An empty part is kept: "ru_" gives a country that is present but empty.
    parts[count++] = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  switch (count) {
    case 1: return Locale{std::string(parts[0]), std::nullopt, std::nullopt};
    case 2: return Locale{std::string(parts[0]), std::nullopt, std::string(parts[1])};
    default: return Locale{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  }
}

std::string canonicalLocaleName(std::string_view name) {
  if (name == "C") return "en_ISO";
  // Keeps `name[2]` and `name[3]` in range; "ru" leaves here unchanged.
  if (name.size() < 5) return std::string(name);
  std::size_t at;
  if (separator(name[2])) at = 2;
  else if (separator(name[3])) at = 3;
  else return std::string(name);
  std::string region(name.substr(at + 1));
  // A longer region may begin with a script, as in "zh_Hant", and keeps its case.
  if (region.size() <= 3) std::transform(region.begin(), region.end(), region.begin(), upper);
  return std::string(name.substr(0, at)) + "_" + region;
}

std::string shortLocaleName(std::string_view name) {
  if (name == "invalid") return "in";
  if (name.size() < 2) return std::string(name);
  if (name.size() > 2 && separator(name[2])) return lowered(name.substr(0, 2));
  if (name.size() > 3 && separator(name[3])) return lowered(name.substr(0, 3));
  if (name.size() <= 3) return lowered(name);
  return std::string(name);
}

std::string swappedLocaleName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"iw", "he"}, {"he", "iw"}, {"fil", "tl"}, {"tl", "fil"},
      {"id", "in"}, {"in", "id"}, {"no", "nb"}, {"nb", "no"},
  };
  for (const auto& [from, to] : kPairs)
    if (name == from) return std::string(to);
  return std::string(name);
}

// With the table names, "en_GB" fails as itself and in canonical form and passes as "en"; "zh_TW"
// shortens to "zh", which has no table, and ends with none. The result is a copy, so it outlives
// the views passed in.
std::optional<std::string> resolveLocaleName(std::optional<std::string_view> name,
                                             std::string_view current,
                                             const std::function<bool(std::string_view)>& exists) {
  const std::string_view n = name ? *name : current;
  if (exists(n)) return std::string(n);
  const std::string canonical = canonicalLocaleName(n);
  const std::string shortForm = shortLocaleName(n);
  const std::string candidates[] = {
      canonical,
      shortForm,
      swappedLocaleName(n),
      swappedLocaleName(shortForm),
      swappedLocaleName(canonical),
      "fallback",
  };
  for (const std::string& c : candidates)
    if (exists(c)) return c;
  return std::nullopt;
}

bool messagesExistFor(std::string_view name) {
  return std::find(kTableNames.begin(), kTableNames.end(), name) != kTableNames.end();
}

// These names must agree with the slots in `tableSlots`: a name without a slot would resolve here
// and then find no table.
bool hasLocaleMessages(std::string_view name) { return messagesExistFor(name); }

}  // namespace tarvix::l10n
