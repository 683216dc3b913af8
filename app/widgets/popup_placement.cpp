/*
 * Clamps the shifted anchor into the area, each axis on its own.
 */
#include "widgets/popup_placement.hpp"

#include <algorithm>

namespace tarvix::widgets {

namespace {
double limited(double v, double high) { return high < 0 ? 0 : std::clamp(v, 0.0, high); }
}  // namespace

QPointF placePopup(QPointF anchor, QSizeF content, QSizeF area) {
  const QPointF a = anchor + QPointF(kPopupShiftX, kPopupShiftY);
  // Anchor x 300, width 200, area 400: 348 - 200 is 148, within the limit 184.
  return {limited(a.x() - content.width(), area.width() - kPopupEdgeMargin - content.width()),
          limited(a.y(), area.height() - kPopupEdgeMargin - content.height())};
}

}  // namespace tarvix::widgets
