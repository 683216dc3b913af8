// The "Network" page's rows (system proxy, bypass list, TUN, stack) and the
// "Application" page's seven switches. A row watches its own field and a
// write stores a copy of its record that differs in that field alone; what
// follows (the system proxy, the TUN authorisation, the autostart entry,
// log streaming) belongs to the shell's listeners of those fields.
#pragma once

#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace tarvix::settings {

struct FieldRow;

// What both pages' models share: a fixed list of rows over a container,
// each row redrawn when its own value changes.
class FieldRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  enum Role { FieldRole = Qt::UserRole + 1, TitleRole, SubtitleRole, KindRole, ValueRole, SectionRole };
  using QAbstractListModel::QAbstractListModel;

  QHash<int, QByteArray> roleNames() const override;
  // The row's new value (a bool, a list of texts, an option text); an
  // undefined value writes nothing. False when it does not fit the row.
  Q_INVOKABLE virtual bool write(int row, const QVariant& value) {
    (void)row;
    (void)value;
    return false;
  }
  // The row of a field, -1 when none.
  Q_INVOKABLE int rowOf(const QString& field) const;

 protected:
  // Redraws the rows whose value role changed since the last look.
  void refreshValues();
  state::Container* c_ = nullptr;
  std::vector<state::ProviderSubscription> subs_;
  std::vector<QVariant> shown_;
};

class NetworkSettingsModel : public FieldRowsModel {
  Q_OBJECT
  QML_ELEMENT
  // The rows shown, by field, in this order (unknown names are skipped):
  // by default the Network page's four; the dashboard's sheets pick theirs.
  Q_PROPERTY(QStringList fields READ fields WRITE setFields NOTIFY fieldsChanged)
 public:
  explicit NetworkSettingsModel(QObject* parent = nullptr);
  explicit NetworkSettingsModel(state::Container& c, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool write(int row, const QVariant& value) override;
  // The stacks in the order offered.
  Q_INVOKABLE QStringList stacks() const;
  QStringList fields() const;
  void setFields(const QStringList& names);

 signals:
  void fieldsChanged();

 private:
  void attach();
  std::vector<const FieldRow*> rows_;
};

class AppSettingsModel : public FieldRowsModel {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit AppSettingsModel(QObject* parent = nullptr);
  explicit AppSettingsModel(state::Container& c, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool write(int row, const QVariant& value) override;

 private:
  void attach();
};

}  // namespace tarvix::settings
