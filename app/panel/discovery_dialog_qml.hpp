// The host-discovery failure dialog's C++: the retry it runs (a task that
// answers whether a panel host came back) and the one-at-a-time flag.
#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QQuickWindow;

namespace tarvix::panel {

// What the dialog's "Try Again" calls: start() runs the retry once (a call
// while one runs is ignored); finished(ok) reports it. A retry that throws
// counts as false.
class DiscoveryRetry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  using Action = std::function<QCoro::Task<bool>()>;
  explicit DiscoveryRetry(QObject* parent = nullptr);
  void setAction(Action action) { action_ = std::move(action); }
  bool running() const { return running_; }
  Q_INVOKABLE void start();
  // Tests: answer a start() that waits (see holdNext).
  Q_INVOKABLE void holdNext() { hold_ = true; }
  Q_INVOKABLE void release(bool ok);

 signals:
  void runningChanged();
  void finished(bool ok);

 private:
  void done(bool ok);
  Action action_;
  bool running_ = false;
  bool hold_ = false;
  bool held_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Opens the dialog over the window unless one is open; the retry is the
// given action. False when it could not be shown (no window or no module).
bool showDiscoveryFailedDialog(QQuickWindow* window, DiscoveryRetry::Action onRetry);
bool discoveryDialogOpen();

}  // namespace tarvix::panel
