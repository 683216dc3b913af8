// The card colours for QML: `CardStyle.colours(type, selected, interacting,
// dark, primary, onSecondaryContainer, onSurfaceVariant)` gives
// {background, foreground, border, borderWidth, shadow}; the header and
// badge sizes and colours beside it.
#pragma once

#include "widgets/card_layout.hpp"
#include "widgets/card_style.hpp"
#include "widgets/switcher_timeline.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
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
  Q_INVOKABLE QColor selectedBadgeColour(const QColor& primary, bool dark) const {
    return widgets::selectedBadgeColour(primary, dark);
  }
  // [left, top, right, bottom] of an InfoHeader; `padding` such an array or
  // undefined for the default.
  Q_INVOKABLE QVariantList headerPadding(double textScale, const QVariant& padding, bool hasActions) const {
    std::optional<Insets> given;
    const QVariantList sides = padding.toList();
    if (sides.size() == 4)
      given = Insets{sides[0].toDouble(), sides[1].toDouble(), sides[2].toDouble(), sides[3].toDouble()};
    const Insets p = infoHeaderPadding(textScale, given, hasActions);
    return {p.left, p.top, p.right, p.bottom};
  }
  Q_INVOKABLE QVariantList cardHeaderPadding(double textScale) const {
    const Insets p = widgets::cardHeaderPadding(textScale);
    return {p.left, p.top, p.right, p.bottom};
  }
  Q_INVOKABLE double headerActionsHeight(double titleSmallHeight, double textScale) const {
    return infoHeaderActionsHeight(titleSmallHeight, textScale);
  }
  Q_INVOKABLE double selectableItemMinHeight(double bodyMediumHeight) const {
    return widgets::selectableItemMinHeight(bodyMediumHeight);
  }
  // Whether the text (at most maxLines lines, 0 = all) is wider than width.
  Q_INVOKABLE bool textIsCut(const QString& text, const QFont& font, int maxLines, double width) const {
    return widgets::textIsCut(measuredTextWidth(text, font, maxLines > 0 ? std::optional(maxLines) : std::nullopt),
                              width);
  }
  // The card fade-scale transition at `value` (0..1): {opacity, scale}.
  Q_INVOKABLE QVariantMap fadeScale(double value) const {
    const auto look = cardFadeScale(value);
    return {{QStringLiteral("opacity"), look.opacity}, {QStringLiteral("scale"), look.scale}};
  }
};

}  // namespace tarvix::widgets
