/*
 * Turns a card's type, selection and pointer state into the colours to draw, by laying fixed
 * opacities over the theme's colours and black or white. The badge colour instead comes from a
 * whole colour scheme generated from the primary.
 */
#include "widgets/card_style.hpp"

#include "state/layout.hpp"

namespace tarvix::widgets {

std::optional<CommonCardType> cardTypeNamed(std::string_view name) {
  if (name == "plain") return CommonCardType::plain;
  if (name == "filled") return CommonCardType::filled;
  return std::nullopt;
}

QColor withOpacity(QColor c, double opacity) {
  c.setAlphaF(float(opacity));
  return c;
}

QColor selectedBadgeColour(const QColor& primary, bool dark) {
  const auto scheme = state::colorSchemeFromSeed(state::seedColorOf(std::int64_t(primary.rgba())),
                                                 dark ? foundation::Brightness::dark : foundation::Brightness::light,
                                                 foundation::DynamicSchemeVariant::tonalSpot);
  return QColor::fromRgba(QRgb(scheme.inversePrimary));
}

CardColours commonCardColours(const CardScheme& scheme, CommonCardType type, bool selected, bool interacting) {
  const bool dark = scheme.dark;
  CardColours out;
  out.shadow = withOpacity(Qt::black, dark ? 0.25 : 0.08);
  // Selection takes precedence over the type: a selected filled card looks like a selected plain
  // one.
  if (selected) {
    out.background = withOpacity(scheme.primary, dark ? 0.4 : 0.2);
    out.foreground = scheme.onSecondaryContainer;
    out.border = scheme.primary;
  } else {
    const bool filled = type == CommonCardType::filled;
    out.background = dark ? withOpacity(Qt::black, filled ? 0.3 : 0.2) : withOpacity(Qt::white, filled ? 0.5 : 0.4);
    out.foreground = scheme.onSurfaceVariant;
    out.border = dark ? withOpacity(Qt::white, 0.15) : QColor(Qt::white);
  }
  // Must come last, as it replaces the border chosen above. An unselected card gets the primary at
  // 0.6, a selected one at 0.8, both 1.2 wide.
  if (interacting) {
    out.borderWidth = 1.2;
    out.border = withOpacity(scheme.primary, selected ? 0.8 : 0.6);
  }
  return out;
}

}  // namespace tarvix::widgets
