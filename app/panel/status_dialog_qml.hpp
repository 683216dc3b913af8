// The plan status dialog's C++: the refresh it runs (a task that gives the
// new status) and the dialog opened over the window from C++.
#pragma once

#include "panel/sync.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <memory>

class QQuickWindow;

namespace tarvix::panel {

// start() runs the refresh once (ignored while one runs); finished(status)
// or failed() reports it. runStore() runs the caller's store (false when
// it has none: the panel's store opens).
class StatusRefresher : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  explicit StatusRefresher(QObject* parent = nullptr);
  void setAction(StatusRefresh action) { action_ = std::move(action); }
  void setStore(std::function<void()> store) { store_ = std::move(store); }
  bool running() const { return running_; }
  Q_INVOKABLE void start();
  Q_INVOKABLE bool runStore();

 signals:
  void runningChanged();
  void finished(const QString& status);
  void failed();

 private:
  StatusRefresh action_;
  std::function<void()> store_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Shows the dialog over the window's root navigator and completes when it
// closed; at once when it cannot be shown.
QCoro::Task<void> showSubscriptionStatusDialog(QQuickWindow* window, SubscriptionStatus status,
                                               StatusRefresh refresh, std::function<void()> store = {});

}  // namespace tarvix::panel
