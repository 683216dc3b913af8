/*
 * Picks the toast card's colours from the two flags, deriving the border from the opaque accent.
 */
#include "widgets/toast.hpp"

#include <cmath>

namespace tarvix::widgets {

QColor atOpacity(QColor colour, double opacity) {
  // Rounded to the nearest step: 0.96 * 255 = 244.8 gives 245, where a plain cast gives 244.
  colour.setAlpha(static_cast<int>(std::lround(opacity * 255)));
  return colour;
}

PanelToastColours panelToastColours(bool dark, bool error) {
  const QColor accent = error ? QColor(0xEF, 0x44, 0x44) : QColor(0x22, 0xC5, 0x5E);
  PanelToastColours c;
  c.accent = accent;
  c.background = dark ? atOpacity(error ? QColor(0x2D, 0x15, 0x15) : QColor(0x0F, 0x2D, 0x1A), 0.96)
                      : atOpacity(Qt::white, 0.97);
  c.border = atOpacity(accent, dark ? 0.35 : 0.20);
  c.shadow = atOpacity(Qt::black, dark ? 0.40 : 0.08);
  return c;
}

}  // namespace tarvix::widgets
