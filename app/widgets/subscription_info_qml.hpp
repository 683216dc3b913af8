// A profile's quota for QML: `SubscriptionInfoText.line(info, longTerm)`
// with info {upload, download, total, expire} (or null) gives
// {progress, text}, or undefined when there is nothing to show. The date is the
// system's local day.
#pragma once

#include "widgets/subscription_info.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class SubscriptionInfoTextQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SubscriptionInfoText)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QVariant line(const QVariant& info, const QString& longTerm) const {
    std::optional<foundation::SubscriptionInfo> given;
    if (info.isValid() && !info.isNull()) {
      const QVariantMap m = info.toMap();
      foundation::SubscriptionInfo s;
      s.upload = m.value(QStringLiteral("upload")).toLongLong();
      s.download = m.value(QStringLiteral("download")).toLongLong();
      s.total = m.value(QStringLiteral("total")).toLongLong();
      s.expire = m.value(QStringLiteral("expire")).toLongLong();
      given = s;
    }
    const auto line = subscriptionLine(given, QTimeZone::systemTimeZone(), longTerm.toStdString());
    if (!line) return {};
    return QVariantMap{{QStringLiteral("progress"), line->progress},
                       {QStringLiteral("text"), QString::fromStdString(line->text)}};
  }
};

}  // namespace tarvix::widgets
