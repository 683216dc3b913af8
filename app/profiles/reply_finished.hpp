// Awaiting a QNetworkReply from a coroutine on the GUI thread.
#pragma once

#include <QNetworkReply>
#include <QObject>

#include <coroutine>

namespace tarvix::profiles {

// Resumes the coroutine when the reply has finished.
struct ReplyFinished {
  QNetworkReply* reply;
  bool await_ready() const noexcept { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> h) const {
    // Queued: the coroutine goes on (and lets the reply go) only after the
    // reply's own signal emission has ended.
    QObject::connect(reply, &QNetworkReply::finished, reply, [h] { h.resume(); },
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  }
  void await_resume() const noexcept {}
};

}  // namespace tarvix::profiles
