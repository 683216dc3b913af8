// The sizes of a card's header and of the small views around the cards,
// from the text scale and the measured line heights.
#pragma once

#include <QtGui/QFont>
#include <QtCore/QString>

#include "widgets/insets.hpp"

#include <optional>

namespace tarvix::widgets {

// The header's padding: the given one or 16 all round (scaled down); with
// actions 8 (scaled down) comes off the top and the bottom, never below 0.
Insets infoHeaderPadding(double textScale, std::optional<Insets> padding, bool hasActions);
// The padding a card gives its own header: 16 left, top and right, none
// below, scaled down.
Insets cardHeaderPadding(double textScale);
// The action row: one line of small-title text and 32 scaled up.
double infoHeaderActionsHeight(double titleSmallHeight, double textScale);
// A selectable item card's row: one line of body-medium text and 32.
double selectableItemMinHeight(double bodyMediumHeight);

// The width a text takes at unlimited width in the font (at most maxLines
// lines, none = all), and whether it is cut in the width there is.
double measuredTextWidth(const QString& text, const QFont& font, std::optional<int> maxLines);
bool textIsCut(double measuredWidth, double availableWidth);

}  // namespace tarvix::widgets
