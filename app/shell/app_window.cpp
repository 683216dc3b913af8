/*
 * Controls what happens when the window is shown, hidden, minimised or asked to close, and stops
 * its frames while it is out of use. Both classes work through event filters: AppWindow turns
 * close requests and Control+W into a hide, and RenderPauseController swallows update requests
 * while paused. Hiding and minimising only schedule a pause; showing or focusing the window
 * cancels or ends it. AppWindow holds the pause controller by reference, so the controller must
 * outlive it.
 */
#include "shell/app_window.hpp"

#include "foundation/logging.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>

namespace tarvix::shell {

RenderPauseController::RenderPauseController(QWindow* window, core::Throttler& throttler)
    : window_(window), throttler_(throttler) {
  if (window_) window_->installEventFilter(this);
}

void RenderPauseController::pauseRendering() {
  if (paused_) return;
  paused_ = true;
  foundation::appLog("pause");
}

void RenderPauseController::resumeRendering() {
  // Cancelled before the paused_ test, because a pause may be scheduled but not yet in force:
  // minimise at 0 s and focus at 2 s, and without this the frames would stop at 5 s in a window
  // being used.
  throttler_.cancelThrottle(foundation::FunctionTag::renderPause);
  if (!paused_) return;
  paused_ = false;
  held_ = false;
  // Update requests swallowed during the pause are gone, so a new one is needed to get a frame;
  // paused_ is already false, so the filter lets it through.
  if (window_) window_->requestUpdate();
  foundation::appLog("resume");
}

void RenderPauseController::scheduleRenderPause() {
  QPointer<RenderPauseController> self(this);
  throttler_.throttle(
      foundation::FunctionTag::renderPause,
      [self] {
        if (self) self->pauseRendering();
      },
      false, kPauseAfter);
}

bool RenderPauseController::eventFilter(QObject* watched, QEvent* event) {
  if (paused_ && watched == window_ && event->type() == QEvent::UpdateRequest) {
    held_ = true;
    return true;
  }
  return QObject::eventFilter(watched, event);
}

AppWindow::AppWindow(QWindow* window, RenderPauseController& pause, AppWindowHooks hooks)
    : window_(window), pause_(pause), hooks_(std::move(hooks)) {
  if (!window_) return;
  window_->installEventFilter(this);
  connect(window_, &QWindow::windowStateChanged, this, [this](Qt::WindowState s) {
    if (s == Qt::WindowMinimized) {
      if (hooks_.onMinimize) hooks_.onMinimize();
      foundation::appLog("minimize");
      pause_.scheduleRenderPause();
    }
  });
  connect(window_, &QWindow::activeChanged, this, [this] {
    // activeChanged also fires when focus is lost, which must not resume drawing.
    if (window_ && window_->isActive()) {
      foundation::appLog("focus");
      pause_.resumeRendering();
    }
  });
}

AppWindow::~AppWindow() = default;

void AppWindow::show() {
  pause_.resumeRendering();
  if (!window_) return;
  if (window_->windowStates() & Qt::WindowMinimized) {
    // Clears only the minimised bit, so a maximised window comes back maximised.
    window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
    foundation::appLog("restore");
  }
  window_->show();
  window_->raise();
  window_->requestActivate();
  // Shown windows are in the taskbar; hidden ones are not, on X11 and
  // Wayland alike, so the flag only records the state.
  skipTaskbar_ = false;
}

void AppWindow::hide() {
  pause_.scheduleRenderPause();
  if (!window_) return;
  if (!hooks_.trayAvailable()) {
    // Without a tray item a hidden window could not be brought back.
    window_->showMinimized();
    return;
  }
  window_->hide();
  skipTaskbar_ = true;
}

bool AppWindow::isVisible() const {
  bool v = window_ && window_->isVisible();
  foundation::appLog(std::string("window visible check: ") + (v ? "true" : "false"));
  return v;
}

bool AppWindow::isMinimized() const { return window_ && (window_->windowStates() & Qt::WindowMinimized); }

void AppWindow::toggleVisibility() {
  // A minimised window can still count as visible to Qt, so it is tested separately; otherwise
  // toggling would hide it instead of restoring it.
  if (!isVisible() || isMinimized()) show();
  else hide();
}

void AppWindow::onWindowClose() {
  if (hooks_.isExiting && hooks_.isExiting()) return;
  if (hooks_.backBlocked && hooks_.backBlocked()) return;
  if (hooks_.saveConfig) hooks_.saveConfig();
  QPointer<AppWindow> self(this);
  // Hiding waits for the event loop, so it runs after the close or key event has been handled.
  QTimer::singleShot(0, this, [self] {
    if (self) self->hide();
  });
}

bool AppWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    // The close button only asks; the exit flow ends the app.
    event->ignore();
    onWindowClose();
    return true;
  }
  if (watched == window_ && event->type() == QEvent::KeyPress) {
    // Control+W: the window's close shortcut, before the content sees it.
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_W && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
      onWindowClose();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tarvix::shell
