// The "Basic configuration" page's fourteen rows: the general fields of the
// core patch, the test URL and the append-system-DNS switch. Each write
// stores a copy that differs in the row's field alone; the live fields then
// reach the running core through the debounced updateConfig of the shell's
// live core settings, the rest with the next forced apply.
#pragma once

#include "foundation/core_patch.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvix::settings {

// The core fails every dial with a keep-alive interval above the kernel's
// TCP_KEEPINTVL limit.
inline constexpr std::int64_t kMaxKeepAliveSeconds = 32767;

// The keep-alive text's message ("" when it may be confirmed).
std::string checkKeepAliveText(const std::string& text);
// The test URL's message.
std::string checkTestUrlText(const std::string& text);

class GeneralSettingsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
 public:
  enum Role { FieldRole = Qt::UserRole + 1, TitleRole, SubtitleRole, KindRole, ValueRole };
  explicit GeneralSettingsModel(QObject* parent = nullptr);
  explicit GeneralSettingsModel(state::Container& c, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The row's new value: a bool, a text, an option (for the user agent
  // "" is Default, none), or [[key, value], ...]; an undefined value writes
  // nothing. False when it does not fit the row.
  Q_INVOKABLE bool write(int row, const QVariant& value);
  Q_INVOKABLE QString check(int row, const QString& text) const;
  Q_INVOKABLE QStringList options(int row) const;
  // The controller's secret masked ("" without one), and put on the
  // clipboard for a local dashboard; never shown or logged in the clear.
  Q_INVOKABLE QString controllerSecretMask() const;
  Q_INVOKABLE bool copyControllerSecret() const;

 private:
  void attach();
  state::Container* c_ = nullptr;
  std::vector<state::ProviderSubscription> subs_;
};

}  // namespace tarvix::settings
