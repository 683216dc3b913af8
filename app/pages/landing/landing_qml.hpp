// The landing-proxy page's state over the process-wide landing settings:
// the list of exit proxies, the active one and the switch. Every change is
// saved at once and, where the running core should follow, the current
// profile is applied again. Messages leave as toast(message, type).
#pragma once

#include "profiles/landing.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tarvix::state {
class SecretStore;
}

namespace tarvix::pages::landing {

struct LandingServices {
  profiles::LandingSettings* settings = nullptr;
  state::SecretStore* store = nullptr;
  std::function<bool()> isStarted;
  // forceApplyProfileIfStarted.
  std::function<QCoro::Task<void>()> forceApply;
};
// None set: the app's (its controller's record, through the page host).
void setLandingServices(std::optional<LandingServices> services);

class LandingProxyListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by LandingPageState")
 public:
  enum Role { EntryIdRole = Qt::UserRole + 1, TitleRole, TypeLabelRole, AddressRole, IsActiveRole, UsableRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(const profiles::LandingSettings& settings);

 private:
  std::vector<foundation::LandingProxy> rows_;
  std::optional<std::string> activeId_;
};

class LandingPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(QString activeId READ activeId NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(LandingProxyListModel* entries READ entries CONSTANT)

 public:
  explicit LandingPageState(QObject* parent = nullptr);
  bool loaded() const { return loaded_; }
  bool enabled() const;
  QString activeId() const;
  int count() const { return entries_.rowCount(); }
  LandingProxyListModel* entries() { return &entries_; }

  // The page's opening: the stored record, switched off when on without a
  // usable entry.
  Q_INVOKABLE void open();
  // The editor's fields of an entry ({id, name, type, server, port,
  // username, password}); a new entry's when the id is unknown.
  Q_INVOKABLE QVariantMap editorFields(const QString& id) const;
  // The editor's Save: the entry to keep, or an empty map after the toast
  // that says what is wrong.
  Q_INVOKABLE QVariantMap checkEditor(const QVariantMap& fields);
  Q_INVOKABLE void addEntry(const QVariantMap& entry);
  Q_INVOKABLE void editEntry(const QVariantMap& entry);
  Q_INVOKABLE void deleteEntry(const QString& id);
  Q_INVOKABLE void selectEntry(const QString& id);
  Q_INVOKABLE void setEnabled(bool on);

  QCoro::Task<void> persist(bool reapply);
  // Persists still running (they outlive the page).
  static int persistsInFlight();

 signals:
  void changed();
  void toast(const QString& message, const QString& type);

 private:
  profiles::LandingSettings& record() const;
  void redraw();
  void run(bool reapply);
  LandingServices s_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  bool loaded_ = false;
  LandingProxyListModel entries_;
};

}  // namespace tarvix::pages::landing
