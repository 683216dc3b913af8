/*
 * Takes the process from a termination request to its end. TerminationWatch turns signals and
 * session logout into a callback on the Qt event loop, and ExitFlow runs the supplied steps once,
 * with a detached thread as time limit. The exiting flag is process-wide and is never cleared once
 * set.
 */
#include "shell/exit_flow.hpp"

#include "foundation/logging.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QSessionManager>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvix::shell {

namespace {
std::atomic<bool> gExiting{false};
std::atomic<int> gSignalFd{-1};

// Runs in signal context, so it only loads an atomic and writes one byte; the real work happens in
// the notifier's slot.
void onSignal(int) {
  int fd = gSignalFd.load();
  if (fd < 0) return;
  char b = 1;
  (void)!::write(fd, &b, 1);
}
}  // namespace

bool isExiting() { return gExiting.load(); }

void endProcessNow() {
  // The log's last lines, but never waiting long for them.
  auto done = foundation::AppLogger::instance().flush();
  done.wait_for(std::chrono::milliseconds(300));
  // _Exit skips static destructors and exit handlers, which could otherwise hang or clash with
  // threads still running.
  std::_Exit(0);
}

ExitFlow::ExitFlow(ExitSteps steps) : steps_(std::move(steps)) {}
ExitFlow::~ExitFlow() = default;

QCoro::Task<void> ExitFlow::exitApp() {
  if (started_) co_return;
  started_ = true;
  gExiting.store(true);
  if (steps_.markExiting) steps_.markExiting();
  // Its own thread: a blocked interface thread must not keep the process.
  std::thread([fallback = steps_.fallback, after = steps_.fallbackAfter] {
    std::this_thread::sleep_for(after);
    if (fallback) fallback();
  }).detach();

  krav::Status failed;
  auto proxy = core::completionOf(steps_.stopSystemProxy ? steps_.stopSystemProxy()
                                                         : []() -> QCoro::Task<krav::Result<bool>> { co_return true; }());
  if (steps_.destroyTray) steps_.destroyTray();
  auto stopped = co_await proxy;
  // A proxy failure is only remembered: the core still stops, and the error is logged afterwards.
  if (!stopped) failed = stopped.error();
  if (steps_.shutdownCore) {
    auto shutdown = steps_.shutdownCore();
    co_await std::move(shutdown);
  }
  foundation::appLog("exit");
  if (!failed.ok()) foundation::AppLogger::instance().error("[proxy] update system proxy failed", failed.error().Message());
  if (steps_.closeWindow) steps_.closeWindow();
}

TerminationWatch::TerminationWatch(std::function<void()> shouldTerminate, QObject* parent)
    : QObject(parent), shouldTerminate_(std::move(shouldTerminate)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) == 0) {
    gSignalFd.store(fds_[0]);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
      char buf[64];
      // Draining until the non-blocking read fails merges several pending signals into one
      // callback.
      while (::read(fds_[1], buf, sizeof buf) > 0) {
      }
      if (shouldTerminate_) shouldTerminate_();
    });
    // Handlers go in only once the socket pair exists; without it the signals keep their previous
    // action.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  }
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Logout: the session asks the app to save and go.
    connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      if (shouldTerminate_) shouldTerminate_();
    });
  }
}

TerminationWatch::~TerminationWatch() {
  // Cleared before the descriptors close, so a later signal finds -1 and does nothing.
  gSignalFd.store(-1);
  notifier_.reset();
  for (int& fd : fds_)
    if (fd >= 0) ::close(fd);
}

}  // namespace tarvix::shell
