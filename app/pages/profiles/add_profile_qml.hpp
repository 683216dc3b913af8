// The add-profile page as QML sees it: its three entries (QR code, file,
// URL) and the controller that starts each road in the app controller.
#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvix::pages::profiles {

// The entries in their fixed order; titles and descriptions are message keys.
class AddProfileOptionsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
 public:
  enum Role { KeyRole = Qt::UserRole + 1, TitleKeyRole, DescKeyRole, IconRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
};

class AddProfileController : public QObject {
  Q_OBJECT
  QML_ELEMENT
 public:
  using QObject::QObject;
  // The URL dialog's field check: "" when valid, else the message.
  Q_INVOKABLE static QString validateUrl(const QString& text);
  // Each road: `leave` is signalled once there is something to add (the
  // page closes), before the profiles page shows the work.
  Q_INVOKABLE void importFromQrCode();
  Q_INVOKABLE void importFromFile();
  Q_INVOKABLE void importFromUrl(const QString& url);

 signals:
  void leave();
  // A road ended (added or not); for tests.
  void finished(bool added);
};

}  // namespace tarvix::pages::profiles
