// Opening a link in the system's external browser. On Linux xdg-open takes
// the URL as one argument (never a shell line) on a worker thread, so the
// interface thread never waits on the desktop; the answer is its exit status.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QString>

#include <chrono>

namespace tarvix::foundation {

// xdg-open runs the handler in the foreground; one that neither opens nor
// fails in this time counts as not opened.
inline constexpr std::chrono::milliseconds kLaunchLimit{10000};

// True when the platform opened the URL; false when it could not (no
// handler, a failing one, the time limit, or a build without a launcher).
QFuture<bool> launchExternal(const QString& url);

}  // namespace tarvix::foundation
