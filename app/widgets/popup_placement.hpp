// Where an anchored popup goes: its right edge 48 right of the anchor, its
// top 8 above it, kept 16 clear of the right and bottom edges and never
// left of or above 0.
#pragma once

#include <QtCore/QPointF>
#include <QtCore/QSizeF>

namespace tarvix::widgets {

inline constexpr double kPopupShiftX = 48;
inline constexpr double kPopupShiftY = -8;
inline constexpr double kPopupEdgeMargin = 16;

// The top-left corner of a popup of `content` size for an anchor in window
// coordinates, inside an `area` of the window's safe size. A content that
// does not fit in the area less the margin is pinned to 0 in that
// direction (its range is empty, and clamping it would be undefined).
QPointF placePopup(QPointF anchor, QSizeF content, QSizeF area);

}  // namespace tarvix::widgets
