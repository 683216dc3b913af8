// Loading a locale: the delegate the app root registers, the start-up load,
// the resolver that picks one of the supported locales from the requested
// one or the system's, and `appL10n`.
#pragma once

#include "l10n/l10n.hpp"
#include "l10n/locale_loading.hpp"

#include <QtCore/QLocale>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <string>

namespace tarvix::l10n {

// The locale as Qt reports it: language and country codes (Qt maps
// retired codes such as "iw" to their replacements), no script.
Locale localeFromQt(const QLocale& locale);

// Makes `locale` current: resolves and registers its table (none for a
// locale without one: every text is then the accessor's English text),
// sets the default locale, makes a new `L10n` current and tells every
// `L10n` that the language changed. Finishes before it returns.
std::shared_ptr<L10n> load(const Locale& locale);

// The start-up load: the stored locale text (AppSettingProps' `locale`)
// through `parseLocale`, else the system's locale.
std::shared_ptr<L10n> loadAtStartup(const std::optional<std::string>& storedLocale,
                                    const QLocale& system = QLocale::system());

// What the toolkit would settle on: the requested locale when there is one,
// else the system's languages in order (`QLocale::uiLanguages()` form),
// matched to `supportedLocales` by language and country, then by language
// alone; English when nothing matches.
Locale resolveAppLocale(const std::optional<Locale>& requested, const QStringList& systemLanguages);

// The delegate the app root registers first among its localisation
// delegates.
class L10nDelegate {
 public:
  // By language alone, as Qt reports it: "zh_TW", "en_GB", "ru_UA" are
  // supported; "iw" (Hebrew) and "de" are not.
  bool isSupported(const Locale& locale) const;
  std::shared_ptr<L10n> load(const Locale& locale) const { return l10n::load(locale); }
  bool shouldReload(const L10nDelegate&) const { return false; }
};

// The `L10n` of the first load, kept from its first read on. Reading it
// before any load is a programming error: debug builds assert; release
// builds give an instance whose texts are the English ones.
L10n& appL10n();

namespace testing {
// Forgets `L10n::current()` and `appL10n`, with the message state.
void resetLoading();
}  // namespace testing

}  // namespace tarvix::l10n
