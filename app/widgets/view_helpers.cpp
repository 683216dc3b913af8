#include "widgets/view_helpers.hpp"

#include "foundation/launcher.hpp"
#include "foundation/logging.hpp"

#include <QtCore/QUrl>

namespace tarvix::widgets {

QString linkToOpen(const QString& text) {
  QString link = text.trimmed();
  if (link.startsWith(QLatin1String("www."))) link.prepend(QLatin1String("https://"));
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return {};
  const QString scheme = url.scheme();  // QUrl keeps schemes in lower case
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return {};
  return link;
}

QFuture<bool> openLinkText(const QString& text) {
  const QString link = linkToOpen(text);
  if (link.isEmpty()) {
    // appLog passes the whole line through redactSecrets.
    foundation::appLog("open link refused (not http or https): " + text.trimmed().toStdString(),
                       foundation::LogLevel::warning);
    return QtFuture::makeReadyFuture(false);
  }
  return foundation::launchExternal(link);
}

}  // namespace tarvix::widgets
