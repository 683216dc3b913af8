// The panel's "Basic Settings" page: TUN, then six rows of the Basic
// configuration page (Test url, Port, IPv6, AllowLan, Unified delay, TCP
// concurrent) that behave exactly as there.
#pragma once

#include "settings/general_settings_qml.hpp"

#include <QtCore/QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace tarvix::settings {

class PanelBasicSettingsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
 public:
  enum Role { FieldRole = Qt::UserRole + 1, TitleRole, SubtitleRole, KindRole, ValueRole };
  explicit PanelBasicSettingsModel(QObject* parent = nullptr);
  explicit PanelBasicSettingsModel(state::Container& c, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // As on the rows' home pages; false when the value does not fit.
  Q_INVOKABLE bool write(int row, const QVariant& value);
  Q_INVOKABLE QString check(int row, const QString& text) const;

 private:
  void attach();
  // The general model's row of ours; -1 for TUN.
  int generalRow(int row) const;
  state::Container* c_ = nullptr;
  std::unique_ptr<GeneralSettingsModel> general_;
  std::vector<state::ProviderSubscription> subs_;
};

}  // namespace tarvix::settings
