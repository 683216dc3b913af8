// The theme pages (the tools page's "Theme", the panel's "Preferences"):
// theme mode, the preset colours and the language, each control watching
// its one field and writing a copy that differs in that field alone. Also
// the app's text scale (the theme's own or the display's, 0.8 .. 1.4).
#pragma once

#include "foundation/settings.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::settings {

struct PresetColor {
  std::string_view name;  // shown as it is
  std::int64_t argb;
};
// The 13 presets in display order, "Default" first.
std::span<const PresetColor> themePresetColors();
inline constexpr std::int64_t kDefaultPrimaryColor = 0xFF2979FF;
// A swatch is selected when it is the stored colour, or "Default" when
// none is stored.
bool swatchSelected(std::optional<std::int64_t> stored, std::int64_t swatch);

struct LanguageOption {
  std::optional<std::string_view> code;  // none follows the system
  std::string_view flag;
  std::string_view name;
};
// "Auto", English, 简体中文, 日本語, Русский.
std::span<const LanguageOption> languageOptions();
// Two tiles a row.
int languageGridRows(int tiles);

inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;
// The theme's scale when enabled, else the display's, clamped to
// 0.8 .. 1.4; a scale that is no finite positive number counts as 1.
double appTextScale(const foundation::TextScale& own, double systemTextScale);

// One stored write each.
void storeThemeMode(state::Container& c, foundation::ThemeMode mode);
void storePrimaryColor(state::Container& c, std::int64_t argb);
void storeLocale(state::Container& c, std::optional<std::string> code);

class ThemeSwatchModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ThemeSettingsModel")
 public:
  enum Role { NameRole = Qt::UserRole + 1, ColorRole, ArgbRole, SelectedRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void setStored(std::optional<std::int64_t> stored);

 private:
  std::optional<std::int64_t> stored_ = kDefaultPrimaryColor;
};

class LanguageOptionModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ThemeSettingsModel")
 public:
  enum Role { CodeRole = Qt::UserRole + 1, FlagRole, NameRole, SelectedRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void setStored(std::optional<std::string> stored);

 private:
  std::optional<std::string> stored_;
};

class ThemeSettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "light", "dark" or "system".
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeModeChanged)
  // The stored colour; invalid when none is stored.
  Q_PROPERTY(QColor primaryColor READ primaryColor NOTIFY primaryColorChanged)
  // "" when the app follows the system.
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)
  Q_PROPERTY(ThemeSwatchModel* swatches READ swatches CONSTANT)
  Q_PROPERTY(LanguageOptionModel* languages READ languages CONSTANT)
  Q_PROPERTY(int languageRows READ languageRows CONSTANT)
 public:
  explicit ThemeSettingsModel(QObject* parent = nullptr);
  explicit ThemeSettingsModel(state::Container& c, QObject* parent = nullptr);

  QString themeMode() const;
  QColor primaryColor() const;
  QString locale() const;
  ThemeSwatchModel* swatches() { return &swatches_; }
  LanguageOptionModel* languages() { return &languages_; }
  int languageRows() const;

  // False when the text names no mode.
  Q_INVOKABLE bool setThemeMode(const QString& mode);
  Q_INVOKABLE void choosePrimaryColor(qint64 argb);
  // "" stores none (Auto).
  Q_INVOKABLE void chooseLocale(const QString& code);

 signals:
  void themeModeChanged();
  void primaryColorChanged();
  void localeChanged();

 private:
  void attach();
  state::Container* c_ = nullptr;
  ThemeSwatchModel swatches_;
  LanguageOptionModel languages_;
  std::vector<state::ProviderSubscription> subs_;
};

}  // namespace tarvix::settings
