// Locale texts come from the stored settings and the system: parsing, the
// canonical and short forms and the resolution against the table names must
// never crash, and keep their invariants.
#include "fuzz_check.hpp"
#include "l10n/locale_loading.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace locale_fuzz {

namespace {

using namespace tarvix::l10n;

}  // namespace

int TestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Parsing splits at "_" without changing anything: the text form is the
  // text itself, and only four or more parts are refused.
  const auto parsed = parseLocale(text);
  std::size_t underscores = 0;
  for (char c : text) underscores += c == '_';
  FUZZ_CHECK(parsed.has_value() == (underscores <= 2));
  if (parsed) FUZZ_CHECK(localeText(*parsed) == text);

  const std::string canonical = canonicalLocaleName(text);
  FUZZ_CHECK(canonicalLocaleName(canonical) == canonical);
  const std::string shortForm = shortLocaleName(text);
  FUZZ_CHECK(shortForm.size() <= text.size());
  FUZZ_CHECK(swappedLocaleName(swappedLocaleName(text)) == text);

  // Resolution answers only names the test accepts, and only from the forms
  // of the name (or "fallback").
  const std::set<std::string> candidates{std::string(text), canonical, shortForm,
                                         swappedLocaleName(text), swappedLocaleName(shortForm),
                                         swappedLocaleName(canonical), "fallback"};
  for (const auto& exists : {+[](std::string_view n) { return messagesExistFor(n); },
                             +[](std::string_view n) { return hasLocaleMessages(n); },
                             +[](std::string_view n) { return n == "fallback" || n == "en"; }}) {
    const auto match = resolveLocaleName(text, "en_US", exists);
    if (match) {
      FUZZ_CHECK(exists(*match));
      FUZZ_CHECK(candidates.count(*match) == 1);
    }
  }
  // The name a load would register for the parsed locale resolves the same way.
  if (parsed) {
    const std::string name =
        (parsed->country && parsed->country->empty()) ? parsed->language : localeText(*parsed);
    const auto match = resolveLocaleName(canonicalLocaleName(name), "en_US", messagesExistFor);
    if (match) FUZZ_CHECK(messagesExistFor(*match));
  }
  return 0;
}

}  // namespace locale_fuzz
