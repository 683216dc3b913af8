// The exit flow: once per process it clears the system proxy (joining the
// proxy chain, so nothing queued can follow), removes the tray item, stops
// the core and ends the process with 0. A watchdog thread ends the process
// 3 s after the start whatever hangs, the interface thread included.
#pragma once

#include "common/result.hpp"
#include "core/coro.hpp"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tarvix::shell {

struct ExitSteps {
  std::function<QCoro::Task<krav::Result<bool>>()> stopSystemProxy;
  std::function<void()> destroyTray;
  std::function<QCoro::Task<void>()> shutdownCore;
  // Closes the window and ends the event loop with 0.
  std::function<void()> closeWindow;
  // What the watchdog runs on its own thread: ends the process with 0.
  std::function<void()> fallback;
  std::function<void()> markExiting;  // the controller's flag
  std::chrono::milliseconds fallbackAfter{3000};
};

// The process-wide flag that close requests and recovery read.
bool isExiting();

class ExitFlow {
 public:
  explicit ExitFlow(ExitSteps steps);
  ~ExitFlow();
  // Starts the flow (a second call does nothing); completes when its steps
  // have run.
  QCoro::Task<void> exitApp();
  bool started() const { return started_; }

 private:
  ExitSteps steps_;
  bool started_ = false;
};

// Ends the process with 0 after the logger's pending lines (bounded).
void endProcessNow();

// SIGTERM, SIGINT and SIGHUP, and the session's logout: each asks for the
// exit flow ("shouldTerminate"). One per process.
class TerminationWatch : public QObject {
  Q_OBJECT
 public:
  explicit TerminationWatch(std::function<void()> shouldTerminate, QObject* parent = nullptr);
  ~TerminationWatch() override;

 private:
  std::function<void()> shouldTerminate_;
  std::unique_ptr<QSocketNotifier> notifier_;
  int fds_[2] = {-1, -1};
};

}  // namespace tarvix::shell
