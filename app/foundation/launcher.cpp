#include "foundation/launcher.hpp"

#include "foundation/logging.hpp"
#include "foundation/outside_tool.hpp"

#include <QtCore/QPromise>
#include <QtCore/QThreadPool>

#include <memory>

namespace tarvix::foundation {

namespace {

// Launches wait on a desktop outside the app: their own small pool keeps
// them from taking the workers of anything else.
QThreadPool& launchPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // lives for the process
    p->setMaxThreadCount(2);
    return p;
  }();
  return *pool;
}

}  // namespace

QFuture<bool> launchExternal(const QString& url) {
#ifdef _WIN32
  appLog("open link: not available in this build", LogLevel::warning);
  return QtFuture::makeReadyFuture(false);
#else
  if (url.isEmpty()) return QtFuture::makeReadyFuture(false);
  auto promise = std::make_shared<QPromise<bool>>();
  QFuture<bool> future = promise->future();
  promise->start();
  launchPool().start([promise, target = url.toStdString()] {
    ToolRun run = runTool({"xdg-open", target}, kLaunchLimit);
    if (!run.ok()) appLog("open link " + target + ": " + run.failure("xdg-open"), LogLevel::warning);
    promise->addResult(run.ok());
    promise->finish();
  });
  return future;
#endif
}

}  // namespace tarvix::foundation
