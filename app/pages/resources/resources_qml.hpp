// The Resources page's rows: one per geo database, with the file's size
// and age in the home folder, the download location the app hands to the
// core, its edit (stored in the core patch; the core gets it with the next
// configuration the app writes) and a sync (the core's updateGeoData,
// busy per row). The shell installs the core's action in ResourcesHub.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::pages::resources {

struct ResourcesHub {
  static ResourcesHub& instance();
  state::Container* container = nullptr;
  // The core's "updateGeoData": empty when it downloaded, else its error.
  std::function<QCoro::Task<krav::Result<std::string>>(foundation::UpdateGeoDataParams)> updateGeoData;
  // The core's home folder (the app's data folder); empty: none.
  std::function<std::string()> homeDir;
};

class GeoDataModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
 public:
  enum Role { TypeRole = Qt::UserRole + 1, KeyRole, FileNameRole, UrlRole, InfoRole, BusyRole };
  explicit GeoDataModel(QObject* parent = nullptr);
  explicit GeoDataModel(state::Container& c, QObject* parent = nullptr);
  ~GeoDataModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The built-in location of the row's database.
  Q_INVOKABLE QString defaultUrl(int row) const;
  // The edit dialog's answer: "none" (dismissed, or the location it has),
  // "invalid" (not a URL: nothing stored) or "stored".
  Q_INVOKABLE QString edit(int row, const QVariant& answer);
  // Has the core download the row's database; a failure comes as
  // failureShown (the "tip" dialog's title and the error), the row's
  // information is read again when it ends. Nothing while the row is busy.
  Q_INVOKABLE bool sync(int row);
  // Reads the files' size and age again.
  Q_INVOKABLE void refresh();

 signals:
  void failureShown(const QString& title, const QString& text);

 private:
  void attach();
  QString infoOf(int row) const;
  state::Container* c_ = nullptr;
  std::vector<bool> busy_;
  std::vector<QString> info_;
  state::ProviderSubscription sub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::resources
