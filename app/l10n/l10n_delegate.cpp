/*
 * Loading a locale settles its name, registers its message table, sets the default locale and
 * replaces the current `L10n`, in that order, and only then tells the live instances. The lookups
 * here read the shared message state, not the instance, so an `L10n` handed out earlier follows a
 * later load too. The resolver and the delegate only compare locales and change nothing.
 */
#include "l10n/l10n_delegate.hpp"

#include "l10n/message_lookup.hpp"

#include <QtCore/QMetaProperty>
#include <QtCore/QtGlobal>
#include <QtQml/QQmlEngine>

#include <algorithm>
#include <vector>

namespace tarvix::l10n {

namespace {

std::shared_ptr<L10n>& currentSlot() {
  static std::shared_ptr<L10n> current;
  return current;
}

// Shares ownership of the instance `appL10n` first gave out, so a later load that replaces the
// current one does not destroy it.
std::shared_ptr<L10n>& appSlot() {
  static std::shared_ptr<L10n> kept;
  return kept;
}

std::vector<L10n*>& liveInstances() {
  static std::vector<L10n*> live;
  return live;
}

// Brings a code to Qt's form so that two spellings compare equal: "iw" becomes "he". A code Qt
// does not know stays as it was.
std::string languageAsQtReports(const std::string& code) {
  const QLocale::Language language = QLocale::codeToLanguage(QString::fromStdString(code));
  if (language == QLocale::AnyLanguage) return code;
  return QLocale::languageToCode(language).toStdString();
}

}  // namespace

L10n::L10n(QObject* parent) : QObject(parent) { liveInstances().push_back(this); }

L10n::~L10n() {
  auto& live = liveInstances();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

std::shared_ptr<L10n> L10n::current() { return currentSlot(); }

L10n* L10n::create(QQmlEngine*, QJSEngine*) { return new L10n(); }

void L10n::announceLanguageChange() {
  // A copy: a handler may create or destroy instances.
  const std::vector<L10n*> live = liveInstances();
  for (L10n* l : live) emit l->languageChanged();
}

QString L10n::localeName() const { return QString::fromStdString(currentLocaleName()); }

// Ties the binding being evaluated to `localeName`: QML does not track a plain method call inside
// a binding, so its text would stay in the old language. Without a QML engine there is no binding
// to tie.
void L10n::captureLanguage() const {
  QQmlEngine* engine = qmlEngine(this);
  if (engine == nullptr) return;
  static const QMetaProperty language =
      staticMetaObject.property(staticMetaObject.indexOfProperty("localeName"));
  engine->captureProperty(const_cast<L10n*>(this), language);
}

QString L10n::message(const QString& name) const {
  captureLanguage();
  return lookupByName(name);
}

QString L10n::hotActionLabel(const QString& actionName) const {
  captureLanguage();
  return lookupByName(QStringLiteral("action_") + actionName);
}

Locale localeFromQt(const QLocale& locale) {
  Locale out{QLocale::languageToCode(locale.language()).toStdString(), std::nullopt, std::nullopt};
  if (locale.territory() != QLocale::AnyTerritory)
    out.country = QLocale::territoryToCode(locale.territory()).toStdString();
  return out;
}

std::shared_ptr<L10n> load(const Locale& locale) {
  // A present but empty country would leave a trailing separator ("ru_"), so the language stands
  // alone and any script is dropped.
  const std::string name =
      (locale.country && locale.country->empty()) ? locale.language : localeText(locale);
  const std::string canonical = canonicalLocaleName(name);
  initializeMessages(canonical);
  // Set even when no table was found: the texts are then English.
  setDefaultLocale(canonical);
  // Replaced before the announcement, so a handler that reads `current()` gets the new instance.
  currentSlot() = std::make_shared<L10n>();
  L10n::announceLanguageChange();
  return currentSlot();
}

std::shared_ptr<L10n> loadAtStartup(const std::optional<std::string>& storedLocale,
                                    const QLocale& system) {
  // Only an absent text or one with more than three parts falls to the system's locale; other text
  // is loaded as it parses, supported or not.
  std::optional<Locale> locale =
      storedLocale ? parseLocale(std::string_view(*storedLocale)) : std::nullopt;
  return load(locale ? *locale : localeFromQt(system));
}

Locale resolveAppLocale(const std::optional<Locale>& requested, const QStringList& systemLanguages) {
  std::vector<Locale> wanted;
  if (requested) {
    wanted.push_back(*requested);
  } else {
    for (const QString& name : systemLanguages) wanted.push_back(localeFromQt(QLocale(name)));
  }
  const auto& supported = supportedLocales();
  // The country pass covers the whole list before language alone counts: "en-GB" then "zh-CN"
  // gives zh_CN, while "zh-TW" alone reaches zh_CN in the second pass.
  for (const Locale& w : wanted) {
    const std::string language = languageAsQtReports(w.language);
    for (const Locale& s : supported)
      if (s.language == language && s.country && w.country && *s.country == *w.country) return s;
  }
  for (const Locale& w : wanted) {
    const std::string language = languageAsQtReports(w.language);
    for (const Locale& s : supported)
      if (s.language == language) return s;
  }
  return supported.front();
}

bool L10nDelegate::isSupported(const Locale& locale) const {
  const std::string language = languageAsQtReports(locale.language);
  for (const Locale& s : supportedLocales())
    if (languageAsQtReports(s.language) == language) return true;
  return false;
}

L10n& appL10n() {
  std::shared_ptr<L10n>& kept = appSlot();
  if (!kept) kept = currentSlot();
  Q_ASSERT_X(kept, "appL10n", "read before the first locale load");
  if (!kept) {
    // Before any load the lookup is not installed: this instance gives the
    // English texts, and a later read takes the loaded instance.
    static L10n english;
    return english;
  }
  return *kept;
}

namespace testing {
// A reference to the kept instance is dead after this unless something else shares the instance.
void resetLoading() {
  currentSlot().reset();
  appSlot().reset();
  resetMessageState();
}
}  // namespace testing

}  // namespace tarvix::l10n
