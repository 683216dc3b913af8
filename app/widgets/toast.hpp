// The panel toast card's colours and measures: by theme brightness and
// type (an error, anything else a success).
#pragma once

#include <QtGui/QColor>

namespace tarvix::widgets {

struct PanelToastColours {
  QColor accent;      // icon; the border's base
  QColor background;
  QColor border;      // width kPanelToastBorderWidth
  QColor shadow;      // kPanelToastShadowOffset down, kPanelToastShadowBlur
  bool operator==(const PanelToastColours&) const = default;
};

PanelToastColours panelToastColours(bool dark, bool error);

inline constexpr double kPanelToastBorderWidth = 1.5;
inline constexpr double kPanelToastShadowOffset = 8;
inline constexpr double kPanelToastShadowBlur = 24;

// A colour at a fraction of full alpha, rounded as the theme does it.
QColor atOpacity(QColor colour, double opacity);

}  // namespace tarvix::widgets
