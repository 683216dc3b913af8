// The desktop window frame (pages below the title-bar strip) and the
// pre-release corner banner, as geometry the QML items follow.
#pragma once

#include <QtCore/QRectF>
#include <QtGui/QColor>

namespace tarvix::widgets {

// The strip at the window's top kept for the app's own title bar.
inline constexpr double kTitleBarHeight = 40;

// The corner ribbon at the top end: a strip turned by 45 degrees about the
// corner (x = width at the top for left-to-right, x = 0 turned by -45 for
// right-to-left), drawn in the turned frame as `ribbon`.
struct CornerBanner {
  double originX = 0;
  double rotation = 45;  // degrees, clockwise
  QRectF ribbon;
  QColor colour;       // #B71C1C at alpha 160
  QColor textColour;   // white
  double fontSize = 0;  // 0.85 of the ribbon's height
  QColor shadow;       // black at alpha 127
  double shadowBlur = 6;
};
CornerBanner preReleaseBanner(double width, bool rightToLeft = false);

}  // namespace tarvix::widgets
