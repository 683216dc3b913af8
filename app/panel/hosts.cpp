/*
 * Extracts the host from a server address, either in lower case or masked down to a few
 * characters.
 */
#include "panel/hosts.hpp"

#include <QRegularExpression>
#include <QString>
#include <QUrl>

namespace tarvix::panel {

namespace {

QString hostOf(const QString& trimmed) {
  // QUrl needs a "://" to find the host in a bare "example.com:443".
  const QString text = trimmed.contains("://") ? trimmed : "scheme://" + trimmed;
  const QUrl url(text);
  return url.isValid() ? url.host() : QString();
}

}  // namespace

std::string candidateHost(std::string_view address) {
  const QString trimmed = QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())).trimmed();
  return hostOf(trimmed).toLower().toStdString();
}

std::string maskHost(std::string_view input) {
  QString text = QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size())).trimmed();
  const QString host = hostOf(text);
  if (!host.isEmpty()) text = host;
  static const QRegularExpression ipv4(QStringLiteral("^([0-9]{1,3})\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
  if (auto m = ipv4.match(text); m.hasMatch()) return (m.captured(1) + ".*.*.*").toStdString();
  if (text.size() < 10) return "***";
  // "node1.example.com" becomes "node***.com".
  QString out = text.left(4) + "***";
  if (const auto dot = text.lastIndexOf('.'); dot >= 0) out += "." + text.mid(dot + 1);
  return out.toStdString();
}

}  // namespace tarvix::panel
