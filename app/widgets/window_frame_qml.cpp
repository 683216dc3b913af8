/*
 * Answers the window frame's questions from QML by reading GlobalState or calling the plain
 * helpers, and keeps no state of its own.
 */
#include "widgets/window_frame_qml.hpp"

#include "widgets/global_state.hpp"

namespace tarvix::widgets {

bool SharedViews::isPreRelease() const {
  // Without the app's state, as a new one starts.
  const GlobalState* g = GlobalState::existing();
  return g ? g->isPreRelease : true;
}

QVariantMap SharedViews::preReleaseBanner(double width, bool rightToLeft) const {
  const CornerBanner b = widgets::preReleaseBanner(width, rightToLeft);
  // x and y belong to the turned frame, whose origin is the corner at originX: the ribbon starts
  // at -40, 28 and is 80 by 12.
  return {{QStringLiteral("originX"), b.originX},
          {QStringLiteral("rotation"), b.rotation},
          {QStringLiteral("x"), b.ribbon.x()},
          {QStringLiteral("y"), b.ribbon.y()},
          {QStringLiteral("width"), b.ribbon.width()},
          {QStringLiteral("height"), b.ribbon.height()},
          {QStringLiteral("colour"), b.colour},
          {QStringLiteral("textColour"), b.textColour},
          {QStringLiteral("fontSize"), b.fontSize},
          {QStringLiteral("shadow"), b.shadow},
          {QStringLiteral("shadowBlur"), b.shadowBlur}};
}

QFont SharedViews::withMonoFont(const QFont& font) const {
  // Only the family changes; the font's size and weight pass through.
  return widgets::withMonoFont(TextStyle{font, std::nullopt}).font;
}

}  // namespace tarvix::widgets
