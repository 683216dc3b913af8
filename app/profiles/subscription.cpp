#include "profiles/subscription.hpp"

#include "foundation/logging.hpp"
#include "foundation/redact.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/reply_finished.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <coroutine>
#include <memory>

namespace tarvix::profiles {

namespace {
std::string text(const QString& s) { return s.toStdString(); }
}  // namespace

QtHttpFetcher::QtHttpFetcher(ProxyRule proxyRule, UserAgent userAgent, DownloadLimits limits)
    : proxyRule_(std::move(proxyRule)), userAgent_(std::move(userAgent)), limits_(limits) {}

QCoro::Task<krav::Result<HttpResponse>> QtHttpFetcher::get(std::string url) {
  auto fail = [&](const std::string& error) -> krav::Error {
    foundation::appLog("getFileResponseForUrl error " + foundation::redactSecrets(error));
    return krav::Error::New(error);
  };
  QUrl qurl(QString::fromStdString(url));
  if (!qurl.isValid() || (qurl.scheme() != "http" && qurl.scheme() != "https"))
    co_return fail(text(l10n::appL10n().unknownNetworkError()) + " (" + foundation::redactSecrets(url) + ")");

  // Both go through deleteLater: the reply may still be inside one of its
  // own signals when this frame ends.
  struct Later {
    void operator()(QObject* o) const { o->deleteLater(); }
  };
  std::unique_ptr<QNetworkAccessManager, Later> managerOwner(new QNetworkAccessManager);
  QNetworkAccessManager& manager = *managerOwner;
  const std::string rule = proxyRule_ ? proxyRule_(text(qurl.host())) : std::string("DIRECT");
  if (rule.rfind("PROXY localhost:", 0) == 0) {
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "localhost",
                                   static_cast<quint16>(std::stoi(rule.substr(16)))));
  } else {
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  }
  QNetworkRequest request(qurl);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(limits_.idleTimeout.count()));
  if (userAgent_) request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(userAgent_()));

  std::unique_ptr<QNetworkReply, Later> reply(manager.get(request));
  QByteArray body;
  bool tooLarge = false, timedOut = false;
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
    body += reply->readAll();
    if (body.size() > limits_.maxBodyBytes) {
      tooLarge = true;
      reply->abort();
    }
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&] {
    timedOut = true;
    reply->abort();
  });
  deadline.start(limits_.totalTimeout);
  co_await ReplyFinished{reply.get()};
  deadline.stop();
  if (!tooLarge && reply->isOpen()) body += reply->readAll();

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (tooLarge)
    co_return fail("subscription body larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
  if (timedOut) co_return fail("subscription download timed out after " +
                               std::to_string(limits_.totalTimeout.count()) + " ms");
  if (status >= 400) co_return fail(text(l10n::appL10n().networkException()));
  const auto error = reply->error();
  if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
    co_return fail("subscription download timed out (no data for " +
                   std::to_string(limits_.idleTimeout.count()) + " ms)");
  if (error != QNetworkReply::NoError) {
    if (error == QNetworkReply::UnknownNetworkError || error == QNetworkReply::UnknownContentError ||
        error == QNetworkReply::UnknownProxyError || error == QNetworkReply::UnknownServerError)
      co_return fail(text(l10n::appL10n().unknownNetworkError()));
    co_return fail(foundation::redactSecrets(text(reply->errorString())));
  }
  HttpResponse out;
  out.status = status;
  out.body.assign(body.constData(), static_cast<std::size_t>(body.size()));
  for (const auto& [k, v] : reply->rawHeaderPairs()) out.headers.emplace_back(k.toStdString(), v.toStdString());
  co_return out;
}

}  // namespace tarvix::profiles
