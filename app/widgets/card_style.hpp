// The colours of a common card: what its type, its selection and the pointer
// state mean on screen, in the light and the dark theme.
#pragma once

#include <QtGui/QColor>

#include <optional>
#include <string_view>

namespace tarvix::widgets {

enum class CommonCardType { plain, filled };

// "plain" or "filled" (the names QML passes); none for anything else.
std::optional<CommonCardType> cardTypeNamed(std::string_view name);

// The theme colours a card reads.
struct CardScheme {
  QColor primary;
  QColor onSecondaryContainer;
  QColor onSurfaceVariant;
  bool dark = false;
};

struct CardColours {
  QColor background;
  QColor foreground;  // text and icons
  QColor border;      // drawn inside the shape
  double borderWidth = 1;
  QColor shadow;      // offset 8 down, blur 24
};

// `interacting`: hovered, focused or pressed, counted only for a card that
// can be pressed.
CardColours commonCardColours(const CardScheme& scheme, CommonCardType type, bool selected, bool interacting);

// The selected badge's surface: the inverse primary, the primary's hue at
// the tone the other brightness gives its primary.
QColor selectedBadgeColour(const QColor& primary, bool dark);

// The colour with its alpha replaced (not multiplied).
QColor withOpacity(QColor c, double opacity);

}  // namespace tarvix::widgets
