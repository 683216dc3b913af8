/*
 * Shows the failure dialog and runs its retry. showDiscoveryFailedDialog creates the QML dialog
 * with a DiscoveryRetry as a property; the dialog calls start(), which runs the action as a
 * detached coroutine and reports through finished(). The dialog owns the retry object, and its
 * destruction clears the flag that allows one dialog at a time.
 */
#include "panel/discovery_dialog_qml.hpp"

#include "core/coro.hpp"
#include "foundation/logging.hpp"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace tarvix::panel {

namespace {
bool dialogOpenFlag = false;
}  // namespace

DiscoveryRetry::DiscoveryRetry(QObject* parent) : QObject(parent) {}

void DiscoveryRetry::start() {
  if (running_) return;
  running_ = true;
  emit runningChanged();
  // A held start() stays running without calling the action until release() gives the answer.
  if (hold_) {
    hold_ = false;
    held_ = true;
    return;
  }
  if (!action_) {
    done(false);
    return;
  }
  // alive_ dies with this object, so an expired pointer tells the coroutine that self is gone and
  // must not be touched.
  std::weak_ptr<bool> alive = alive_;
  core::detach([](DiscoveryRetry* self, Action action, std::weak_ptr<bool> alive) -> QCoro::Task<void> {
    bool ok = false;
    try {
      ok = co_await action();
    } catch (const std::exception&) {
      ok = false;
    }
    if (!alive.expired()) self->done(ok);
  }(this, action_, alive));
}

void DiscoveryRetry::release(bool ok) {
  if (!held_) return;
  held_ = false;
  done(ok);
}

void DiscoveryRetry::done(bool ok) {
  // Lowered before the signals, so a slot on finished() may call start() again.
  running_ = false;
  emit runningChanged();
  emit finished(ok);
}

bool discoveryDialogOpen() { return dialogOpenFlag; }

bool showDiscoveryFailedDialog(QQuickWindow* window, DiscoveryRetry::Action onRetry) {
  // The open dialog keeps its own action; onRetry is dropped.
  if (dialogOpenFlag) return true;
  QQmlEngine* engine = window ? qmlEngine(window) : nullptr;
  if (!engine || !window->contentItem()) return false;
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Tarvix/Panel/DiscoveryFailedDialog.qml")));
  auto* retry = new DiscoveryRetry;
  retry->setAction(std::move(onRetry));
  QObject* dialog = component.createWithInitialProperties(
      {{"parent", QVariant::fromValue<QObject*>(window->contentItem())},
       {"retry", QVariant::fromValue<QObject*>(retry)}});
  if (!dialog) {
    foundation::AppLogger::instance().warn("[discovery] dialog: " + component.errorString().toStdString());
    delete retry;
    return false;
  }
  // From here the dialog deletes the retry object; until now the failure path had to.
  retry->setParent(dialog);
  dialog->setParent(window->contentItem());
  dialogOpenFlag = true;
  // The string form is needed because closedForGood() is looked up by name at run time.
  QObject::connect(dialog, SIGNAL(closedForGood()), dialog, SLOT(deleteLater()));
  QObject::connect(dialog, &QObject::destroyed, [] { dialogOpenFlag = false; });
  QMetaObject::invokeMethod(dialog, "open");
  return true;
}

}  // namespace tarvix::panel
