/*
 * Supplies the drag scale, the section title insets and the link opener. openLinkText launches
 * only the string linkToOpen returned, so what was checked is what gets opened. The easing curve
 * and the first insets are statics that last for the process.
 */
#include "widgets/view_helpers.hpp"

#include "foundation/launcher.hpp"
#include "foundation/logging.hpp"

#include <QtCore/QEasingCurve>
#include <QtCore/QPointF>
#include <QtCore/QUrl>

#include "widgets/theme.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

namespace tarvix::widgets {

double dragLiftScale(double t) {
  static const QEasingCurve easeInOut = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
  }();
  // Clamped, so an animation value of 1.2 still gives 1.02.
  return 1 + 0.02 * easeInOut.valueForProgress(std::clamp(t, 0.0, 1.0));
}

Insets sectionTitleInsets(double textScale, bool scaleTitleTop) {
  // Kept from the first use, as the pages built their sections with it.
  static std::once_flag once;
  static Insets kept;
  std::call_once(once, [&] {
    kept = {applyTextScaleDown(16, textScale), applyTextScaleDown(24, textScale), applyTextScaleDown(8, textScale),
            applyTextScaleDown(8, textScale)};
  });
  Insets out = kept;
  // Only the copy changes; kept stays as first built.
  if (scaleTitleTop) out.top = applyTextScale(16, textScale);
  return out;
}

QString linkToOpen(const QString& text) {
  QString link = text.trimmed();
  if (link.startsWith(QLatin1String("www."))) link.prepend(QLatin1String("https://"));
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return {};
  const QString scheme = url.scheme();  // QUrl keeps schemes in lower case
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return {};
  // Returning the text itself, not url.toString(), keeps the host's capitals as typed.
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
