/*
 * Picks out install links and passes the subscription URL inside them to one callback. A link goes
 * through deliver, which drops it unless someone is listening, and then handleDeepLink, which
 * unpacks the url parameter and checks it before the callback runs. The launch link alone is kept
 * until listenLinks is called.
 */
#include "shell/deep_link.hpp"

#include "foundation/logging.hpp"

#include <QtCore/QUrlQuery>

namespace tarvix::shell {

std::optional<QUrl> pickLinkArgument(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    QUrl url(QString::fromStdString(a), QUrl::StrictMode);
    if (!url.isValid()) continue;
    QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("vorta") || scheme == QLatin1String("vortayuld")) return url;
  }
  return std::nullopt;
}

std::optional<QString> installConfigParameter(const QUrl& link) {
  if (link.host() != QLatin1String("install-config")) return std::nullopt;
  QUrlQuery query(link);
  if (!query.hasQueryItem(QStringLiteral("url"))) return std::nullopt;
  // A parameter that is present but empty gives an empty string, which isSubscriptionUrl then
  // rejects. An & within the subscription must arrive as %26, since a bare one ends the value.
  return query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
}

bool isSubscriptionUrl(const QString& url) {
  QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  QString scheme = parsed.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString installConfirmationText(const QString& lead, const QString& url, const QString& tail,
                                const QString& primaryColor) {
  return lead.toHtmlEscaped() + QStringLiteral("<span style=\"color:") + primaryColor.toHtmlEscaped() +
         QStringLiteral("; text-decoration: underline\">&nbsp;") + url.toHtmlEscaped() +
         QStringLiteral("&nbsp;</span>") + tail.toHtmlEscaped();
}

void AppLinksService::listenLinks(Callback callback) {
  foundation::appLog("initAppLinksListen");
  callback_ = std::move(callback);
  // Set before the launch link goes out, as deliver drops links while this is false.
  subscribed_ = true;
  if (initial_) {
    QUrl first = *initial_;
    // Cleared before delivery, so a callback that calls listenLinks again does not get the launch
    // link twice.
    initial_.reset();
    deliver(first);
  }
}

void AppLinksService::deliver(const QUrl& link) {
  if (subscribed_) handleDeepLink(link);
}

void AppLinksService::handleDeepLink(const QUrl& link) {
  if (!callback_) return;
  auto url = installConfigParameter(link);
  if (!url) return;
  if (!isSubscriptionUrl(*url)) {
    // The link's text may carry a token: only its scheme is written.
    QString scheme = QUrl(*url).scheme();
    logger_.warn("[link] install-config ignored: not an http or https subscription (scheme \"" +
                 (scheme.isEmpty() ? std::string("none") : scheme.left(16).toStdString()) + "\")");
    return;
  }
  callback_(*url);
}

}  // namespace tarvix::shell
