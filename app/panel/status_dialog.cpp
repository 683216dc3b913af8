/*
 * Shows the subscription status dialog and suspends the caller until it has gone. The dialog is a
 * QML opener object paired with a StatusRefresher, which runs the refresh action on request and
 * reports the new status or a failure by signal. The opener owns the refresher, so both end
 * together.
 */
#include "panel/status_dialog_qml.hpp"

#include "core/coro.hpp"
#include "foundation/logging.hpp"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <exception>

namespace tarvix::panel {

StatusRefresher::StatusRefresher(QObject* parent) : QObject(parent) {}

void StatusRefresher::start() {
  // A second request while one is running is ignored.
  if (running_) return;
  running_ = true;
  emit runningChanged();
  std::weak_ptr<bool> alive = alive_;
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at the first suspension.
  core::detach([](StatusRefresher* self, StatusRefresh action, std::weak_ptr<bool> alive) -> QCoro::Task<void> {
    std::optional<SubscriptionStatus> got;
    try {
      if (action) {
        auto refreshing = action();
        got = co_await std::move(refreshing);
      }
    } catch (const std::exception&) {
      // An exception ends like an empty answer, in failed().
      got.reset();
    }
    // The dialog may have closed during the await, so self must not be touched before this test.
    if (alive.expired()) co_return;
    // Cleared before the outcome is signalled, so a handler can start another refresh at once.
    self->running_ = false;
    emit self->runningChanged();
    if (got) emit self->finished(QString::fromUtf8(subscriptionStatusName(*got).data(),
                                                   static_cast<qsizetype>(subscriptionStatusName(*got).size())));
    else emit self->failed();
  }(this, action_, alive));
}

bool StatusRefresher::runStore() {
  if (!store_) return false;
  store_();
  return true;
}

QCoro::Task<void> showSubscriptionStatusDialog(QQuickWindow* window, SubscriptionStatus status,
                                               StatusRefresh refresh, std::function<void()> store) {
  QQmlEngine* engine = window ? qmlEngine(window) : nullptr;
  // Without a window or its engine no dialog appears and the caller resumes at once.
  if (!engine) co_return;
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Tarvix/Panel/SubscriptionStatusOpener.qml")));
  auto* refresher = new StatusRefresher;
  refresher->setAction(std::move(refresh));
  refresher->setStore(std::move(store));
  const std::string_view name = subscriptionStatusName(status);
  QObject* opener = component.createWithInitialProperties(
      {{"status", QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))},
       {"refresher", QVariant::fromValue<QObject*>(refresher)}});
  if (!opener) {
    foundation::appLog("[sync] status dialog: " + component.errorString().toStdString(),
                       foundation::LogLevel::warning);
    // Nothing owns the refresher until the opener exists, so it is freed by hand here.
    delete refresher;
    co_return;
  }
  refresher->setParent(opener);
  core::Completion<bool> closed;
  // closed() is declared in QML and has no C++ symbol, hence the string-based connect.
  QObject::connect(opener, SIGNAL(closed()), opener, SLOT(deleteLater()));
  // Waits for destruction rather than for closed(), so the caller also resumes if the opener is
  // destroyed some other way.
  QObject::connect(opener, &QObject::destroyed, [closed]() mutable { closed.complete(true); });
  QMetaObject::invokeMethod(opener, "open");
  co_await closed;
}

}  // namespace tarvix::panel
