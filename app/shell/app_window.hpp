// The window service: show, hide, toggle and the close request (closing
// hides to the tray), and the render pause: while nobody can see the
// window no frame is produced; the first sign of use draws again.
#pragma once

#include "core/timing.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QWindow>

#include <functional>
#include <memory>

class QQuickWindow;

namespace tarvix::shell {

// Frames stop while paused: the window's update requests are held back
// (frames come only from them) and one is asked for again on resume.
class RenderPauseController : public QObject {
  Q_OBJECT
 public:
  RenderPauseController(QWindow* window, core::Throttler& throttler);
  void pauseRendering();
  void resumeRendering();
  // Throttled: 5 s after the first request of a series.
  void scheduleRenderPause();
  bool paused() const { return paused_; }
  static constexpr std::chrono::seconds kPauseAfter{5};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  core::Throttler& throttler_;
  bool paused_ = false;
  bool held_ = false;  // an update was asked for while paused
};

struct AppWindowHooks {
  std::function<bool()> isExiting;
  std::function<bool()> backBlocked;
  // Saves the app configuration (the close request waits for it).
  std::function<void()> saveConfig;
  // False: no tray item, so a hidden window could not come back;
  // hiding then minimises.
  std::function<bool()> trayAvailable = [] { return true; };
  std::function<void()> onMinimize;
};

class AppWindow : public QObject {
  Q_OBJECT
 public:
  AppWindow(QWindow* window, RenderPauseController& pause, AppWindowHooks hooks);
  ~AppWindow() override;
  void show();
  void hide();
  bool isVisible() const;
  bool isMinimized() const;
  void toggleVisibility();
  void onWindowClose();
  bool skipTaskbar() const { return skipTaskbar_; }
  QWindow* window() const { return window_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  RenderPauseController& pause_;
  AppWindowHooks hooks_;
  bool skipTaskbar_ = false;
};

}  // namespace tarvix::shell
