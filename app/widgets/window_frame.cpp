#include "widgets/window_frame.hpp"

namespace tarvix::widgets {

CornerBanner preReleaseBanner(double width, bool rightToLeft) {
  // The toolkit's banner: a ribbon 12 high whose lower edge runs 40 from
  // the corner, 80 long, centred on the diagonal.
  constexpr double kOffset = 40;
  constexpr double kHeight = 12;
  CornerBanner b;
  b.originX = rightToLeft ? 0 : width;
  b.rotation = rightToLeft ? -45 : 45;
  b.ribbon = QRectF(-kOffset, kOffset - kHeight, 2 * kOffset, kHeight);
  b.colour = QColor(0xB7, 0x1C, 0x1C, 0xA0);
  b.textColour = QColor(Qt::white);
  b.fontSize = kHeight * 0.85;
  b.shadow = QColor(0, 0, 0, 0x7F);
  return b;
}

}  // namespace tarvix::widgets
