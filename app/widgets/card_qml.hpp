// The card colours for QML: `CardStyle.colours(type, selected, interacting,
// dark, primary, onSecondaryContainer, onSurfaceVariant)` gives
// {background, foreground, border, borderWidth, shadow}.
#pragma once

#include "widgets/card_style.hpp"
#include "widgets/switcher_timeline.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class CardStyleQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(CardStyle)
  QML_SINGLETON
 public:
  using QObject::QObject;
  // An unknown type name is drawn as "plain".
  Q_INVOKABLE QVariantMap colours(const QString& type, bool selected, bool interacting, bool dark,
                                  const QColor& primary, const QColor& onSecondaryContainer,
                                  const QColor& onSurfaceVariant) const {
    const auto c = commonCardColours({primary, onSecondaryContainer, onSurfaceVariant, dark},
                                     cardTypeNamed(type.toStdString()).value_or(CommonCardType::plain), selected,
                                     interacting);
    return {{QStringLiteral("background"), c.background},
            {QStringLiteral("foreground"), c.foreground},
            {QStringLiteral("border"), c.border},
            {QStringLiteral("borderWidth"), c.borderWidth},
            {QStringLiteral("shadow"), c.shadow}};
  }
  // The card fade-scale transition at `value` (0..1): {opacity, scale}.
  Q_INVOKABLE QVariantMap fadeScale(double value) const {
    const auto look = cardFadeScale(value);
    return {{QStringLiteral("opacity"), look.opacity}, {QStringLiteral("scale"), look.scale}};
  }
};

}  // namespace tarvix::widgets
