/*
 * Backs the theme and language pages with two fixed tables and the settings held in a state
 * container. A choice made in QML goes through ThemeSettingsModel to one of the store functions,
 * which updates a provider's state. The container's listeners then pass the new value to the list
 * models and emit the property signals, so a change made elsewhere in the app takes the same way
 * to the page. The getters read the container at each call; only the list models keep a copy, for
 * their "selected" role.
 */
#include "settings/theme_qml.hpp"

#include "foundation/qtext.hpp"
#include "settings/settings_qml.hpp"
#include "state/settings_notifiers.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvix::settings {

namespace f = foundation;

namespace {

// Colours are 0xAARRGGBB in 64 bits, so 0xFF2979FF is the positive number 4280908287. "Default"
// must stay equal to kDefaultPrimaryColor, or no swatch is selected while no colour is stored.
constexpr std::array<PresetColor, 13> kPresets{{
    {"Default", 0xFF2979FF}, {"Rose", 0xFFE11D48},   {"Pink", 0xFFEC4899},    {"Purple", 0xFF9333EA},
    {"Indigo", 0xFF4F46E5},  {"Blue", 0xFF2563EB},   {"Cyan", 0xFF0891B2},    {"Emerald", 0xFF059669},
    {"Green", 0xFF16A34A},   {"Orange", 0xFFEA580C}, {"Red", 0xFFDC2626},     {"Neutral", 0xFF404040},
    {"Yellow", 0xFFCA8A04},
}};

// The codes are compared with the stored locale as exact text, so a renamed code no longer matches
// settings saved with the old one.
constexpr std::array<LanguageOption, 5> kLanguages{{
    {std::nullopt, "\U0001F310", "Auto"},
    {"en", "\U0001F1FA\U0001F1F8", "English"},
    {"zh_CN", "\U0001F1E8\U0001F1F3", "\u7B80\u4F53\u4E2D\u6587"},
    {"ja", "\U0001F1EF\U0001F1F5", "\u65E5\u672C\u8A9E"},
    {"ru", "\U0001F1F7\U0001F1FA", "\u0420\u0443\u0441\u0441\u043A\u0438\u0439"},
}};

using foundation::qs;

}  // namespace

std::span<const PresetColor> themePresetColors() { return kPresets; }

// With nothing stored only 0xFF2979FF is selected; with 0xFFE11D48 stored only "Rose" is. A stored
// colour outside the presets selects none.
bool swatchSelected(std::optional<std::int64_t> stored, std::int64_t swatch) {
  return stored ? *stored == swatch : swatch == kDefaultPrimaryColor;
}

std::span<const LanguageOption> languageOptions() { return kLanguages; }

// Rounds up for a half-filled last row: 4 tiles give 2 rows, 5 give (5 + 1) / 2 = 3.
int languageGridRows(int tiles) { return tiles <= 0 ? 0 : (tiles + 1) / 2; }

double appTextScale(const f::TextScale& own, double systemTextScale) {
  double s = own.enable ? own.scale : systemTextScale;
  // Must come before the clamp, which would let NaN through and lift 0 to 0.8. As it stands, 0
  // gives 1.0 and 2.0 gives 1.4.
  if (!std::isfinite(s) || s <= 0) s = 1.0;
  return std::clamp(s, kMinTextScale, kMaxTextScale);
}

void storeThemeMode(state::Container& c, f::ThemeMode mode) {
  c.notifier(state::themeSettingProvider).updateState([mode](const f::ThemeProps& p) {
    return p.with(&f::ThemeProps::themeMode, mode);
  });
}

void storePrimaryColor(state::Container& c, std::int64_t argb) {
  c.notifier(state::themeSettingProvider).updateState([argb](const f::ThemeProps& p) {
    return p.with(&f::ThemeProps::primaryColor, std::optional<std::int64_t>(argb));
  });
}

void storeLocale(state::Container& c, std::optional<std::string> code) {
  c.notifier(state::appSettingProvider).updateState([&code](const f::AppSettingProps& p) {
    return p.with(&f::AppSettingProps::locale, code);
  });
}

// ---- Swatches ----

int ThemeSwatchModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(kPresets.size()); }

QVariant ThemeSwatchModel::data(const QModelIndex& index, int role) const {
  // Rejects rows outside the table, which keeps the array access below in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& p = kPresets[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case NameRole: return qs(p.name);
    // The cast keeps the low 32 bits, alpha included.
    case ColorRole: return QColor::fromRgba(static_cast<QRgb>(p.argb));
    case ArgbRole: return qint64(p.argb);
    case SelectedRole: return swatchSelected(stored_, p.argb);
  }
  return {};
}

QHash<int, QByteArray> ThemeSwatchModel::roleNames() const {
  return {{NameRole, "name"}, {ColorRole, "swatchColor"}, {ArgbRole, "argb"}, {SelectedRole, "selected"}};
}

void ThemeSwatchModel::setStored(std::optional<std::int64_t> stored) {
  // Set before the signal, since views read the rows again because of it. The signal covers all
  // rows because the old and the new selection both change.
  stored_ = stored;
  emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
}

// ---- Languages ----

int LanguageOptionModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(kLanguages.size());
}

QVariant LanguageOptionModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& o = kLanguages[std::size_t(index.row())];
  switch (role) {
    // The "Auto" row gives "", which chooseLocale turns back into no stored code.
    case CodeRole: return o.code ? qs(*o.code) : QString();
    case FlagRole: return qs(o.flag);
    case Qt::DisplayRole:
    case NameRole: return qs(o.name);
    case SelectedRole:
      // "Auto" is selected only while nothing is stored; a stored code that is not in the table
      // selects no row.
      return o.code ? (stored_ && *stored_ == *o.code) : !stored_.has_value();
  }
  return {};
}

QHash<int, QByteArray> LanguageOptionModel::roleNames() const {
  return {{CodeRole, "code"}, {FlagRole, "flag"}, {NameRole, "name"}, {SelectedRole, "selected"}};
}

void LanguageOptionModel::setStored(std::optional<std::string> stored) {
  stored_ = std::move(stored);
  emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
}

// ---- The pages' model ----

ThemeSettingsModel::ThemeSettingsModel(QObject* parent) : QObject(parent) {
  // The hub may hold no container; the getters then give defaults and the setters do nothing. The
  // pointer is not owned, so the container must outlive this model.
  c_ = SettingsHub::instance().container;
  attach();
}

ThemeSettingsModel::ThemeSettingsModel(state::Container& c, QObject* parent) : QObject(parent), c_(&c) { attach(); }

void ThemeSettingsModel::attach() {
  if (!c_) return;
  // Gives the list models the current values before any subscription is made. The subscriptions go
  // into subs_, the last member and so the first destroyed, which ends them while the models their
  // callbacks write to still exist.
  swatches_.setStored(c_->read(state::themeSettingProvider).primaryColor);
  languages_.setStored(c_->read(state::appSettingProvider).locale);
  subs_.push_back(c_->listen(state::themeSettingProvider.select([](const f::ThemeProps& p) { return p.themeMode; }),
                             state::Listener<f::ThemeMode>([this](const auto&, const auto&) { emit themeModeChanged(); })));
  subs_.push_back(
      c_->listen(state::themeSettingProvider.select([](const f::ThemeProps& p) { return p.primaryColor; }),
                 state::Listener<std::optional<std::int64_t>>([this](const auto&, const auto& next) {
                   // The swatches change before the signal, so a handler of it sees the list and
                   // the property agree.
                   swatches_.setStored(next);
                   emit primaryColorChanged();
                 })));
  subs_.push_back(c_->listen(state::appSettingProvider.select([](const f::AppSettingProps& p) { return p.locale; }),
                             state::Listener<std::optional<std::string>>([this](const auto&, const auto& next) {
                               languages_.setStored(next);
                               emit localeChanged();
                             })));
}

QString ThemeSettingsModel::themeMode() const {
  if (!c_) return QStringLiteral("system");
  return qs(f::enumName(c_->read(state::themeSettingProvider).themeMode));
}

QColor ThemeSettingsModel::primaryColor() const {
  if (!c_) return {};
  const auto stored = c_->read(state::themeSettingProvider).primaryColor;
  return stored ? QColor::fromRgba(static_cast<QRgb>(*stored)) : QColor();
}

QString ThemeSettingsModel::locale() const {
  if (!c_) return {};
  const auto l = c_->read(state::appSettingProvider).locale;
  return l ? QString::fromStdString(*l) : QString();
}

int ThemeSettingsModel::languageRows() const { return languageGridRows(int(kLanguages.size())); }

bool ThemeSettingsModel::setThemeMode(const QString& mode) {
  const auto m = f::enumFromName<f::ThemeMode>(mode.toStdString());
  // Also false without a container: true means the mode was passed on to be stored.
  if (!m || !c_) return false;
  storeThemeMode(*c_, *m);
  return true;
}

void ThemeSettingsModel::choosePrimaryColor(qint64 argb) {
  if (c_) storePrimaryColor(*c_, argb);
}

void ThemeSettingsModel::chooseLocale(const QString& code) {
  if (!c_) return;
  // "ja" is stored as "ja", "" as no code.
  storeLocale(*c_, code.isEmpty() ? std::nullopt : std::optional<std::string>(code.toStdString()));
}

}  // namespace tarvix::settings
