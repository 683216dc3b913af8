/*
 * Computes paddings, row heights and text widths for cards. The functions keep no layout state:
 * each result follows from its arguments and the text scale helpers.
 */
#include "widgets/card_layout.hpp"

#include "widgets/measure.hpp"
#include "widgets/theme.hpp"

#include <algorithm>

namespace tarvix::widgets {

Insets infoHeaderPadding(double textScale, std::optional<Insets> padding, bool hasActions) {
  const double all = applyTextScaleDown(16, textScale);
  // A given padding is used unscaled; only the default of 16 and the cut of 8 follow the text
  // scale. With both unscaled, 16 becomes 8 at the top and bottom, and a given top of 4 becomes 0.
  Insets p = padding.value_or(Insets{all, all, all, all});
  if (hasActions) {
    // The actions are taller than the label: they take the room.
    const double cut = applyTextScaleDown(8, textScale);
    p.top = std::max(0.0, p.top - cut);
    p.bottom = std::max(0.0, p.bottom - cut);
  }
  return p;
}

Insets cardHeaderPadding(double textScale) {
  const double side = applyTextScaleDown(16, textScale);
  return {side, side, side, 0};
}

double infoHeaderActionsHeight(double titleSmallHeight, double textScale) {
  return titleSmallHeight + applyTextScale(32, textScale);
}

double selectableItemMinHeight(double bodyMediumHeight) { return bodyMediumHeight + 32; }

double measuredTextWidth(const QString& text, const QFont& font, std::optional<int> maxLines) {
  // The font comes scaled already.
  static const MeasureCache plain;
  return measureText(plain, TextView{.text = text, .style = {.font = font}, .direction = {}, .maxLines = maxLines})
      .width();
}

// An exact fit is not cut: 120 in 120 gives false.
bool textIsCut(double measuredWidth, double availableWidth) { return measuredWidth > availableWidth; }

}  // namespace tarvix::widgets
