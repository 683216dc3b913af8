/*
 * Runs one HTTP GET for a subscription and turns its outcome into a response or a logged, readable
 * error. The URL is checked first, then the proxy rule for its host sets up a network manager used
 * for this request alone. The limits given at construction go along with the request, and each
 * kind of failure is mapped to its own text.
 */
#include "profiles/subscription.hpp"

#include "foundation/logging.hpp"
#include "foundation/redact.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_delegate.hpp"
#include "core/http_service.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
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
  // The one way out for failures: the log gets the redacted text, while the caller gets the error
  // as passed in, so a URL must be redacted before it is put into the message.
  auto fail = [&](const std::string& error) -> krav::Error {
    foundation::appLog("getFileResponseForUrl error " + foundation::redactSecrets(error));
    return krav::Error::New(error);
  };
  QUrl qurl(QString::fromStdString(url));
  // Other schemes, such as "file", are refused before a manager is made.
  if (!qurl.isValid() || (qurl.scheme() != "http" && qurl.scheme() != "https"))
    co_return fail(text(l10n::appL10n().unknownNetworkError()) + " (" + foundation::redactSecrets(url) + ")");

  // A manager of its own: its proxy is this request's rule. Let go through
  // deleteLater: the reply may still be inside one of its own signals.
  struct Later {
    void operator()(QObject* o) const { o->deleteLater(); }
  };
  std::unique_ptr<QNetworkAccessManager, Later> manager(new QNetworkAccessManager);
  // Without a rule function the request goes out directly.
  const std::string rule = proxyRule_ ? proxyRule_(text(qurl.host())) : std::string("DIRECT");
  // The prefix is 16 characters long, so substr(16) is the port: "PROXY localhost:7890" gives
  // 7890. coreProxyRule builds this form, and the two must change together.
  if (rule.rfind("PROXY localhost:", 0) == 0) {
    manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "localhost",
                                    static_cast<quint16>(std::stoi(rule.substr(16)))));
  } else {
    manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  }
  // `url` is moved from here on; the host and the error text above had to use it earlier. A status
  // of 400 or more is reported as a failure.
  core::HttpRequest request{.url = std::move(url),
                            .acceptStatus = [](int status) { return status < 400; },
                            .totalTimeout = limits_.totalTimeout,
                            .idleTimeout = limits_.idleTimeout,
                            .maxBodyBytes = limits_.maxBodyBytes};
  if (userAgent_) request.headers.emplace_back("User-Agent", userAgent_());
  // The manager is a local of this coroutine, so it stays alive while the request is awaited.
  core::HttpOutcome outcome = co_await core::sendHttp(*manager, std::move(request));
  if (!outcome) {
    const core::HttpFailure& f = *outcome.failure;
    using K = core::HttpFailureKind;
    switch (f.kind) {
      case K::tooLarge:
        co_return fail("subscription body larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
      case K::timedOut:
        co_return fail("subscription download timed out after " + std::to_string(limits_.totalTimeout.count()) +
                       " ms");
      case K::status: co_return fail(text(l10n::appL10n().networkException()));
      case K::idle:
        co_return fail("subscription download timed out (no data for " +
                       std::to_string(limits_.idleTimeout.count()) + " ms)");
      case K::badUrl:
      case K::decode: co_return fail(text(l10n::appL10n().unknownNetworkError()));
      case K::network: {
        const auto error = f.networkError;
        // Qt's catch-all codes say little, so they get the localised text; more specific ones keep
        // their own message.
        if (error == QNetworkReply::UnknownNetworkError || error == QNetworkReply::UnknownContentError ||
            error == QNetworkReply::UnknownProxyError || error == QNetworkReply::UnknownServerError)
          co_return fail(text(l10n::appL10n().unknownNetworkError()));
        co_return fail(f.message);
      }
    }
  }
  HttpResponse out;
  out.status = outcome.reply->status;
  out.body = std::move(outcome.reply->body);
  out.headers = std::move(outcome.reply->headers);
  co_return out;
}

}  // namespace tarvix::profiles
