/*
 * Answers small lookups between the app's enumerations and outside values: configuration names,
 * keys, platforms, window widths and status codes. The functions keep no state and call nothing
 * that must be set up first. Input without a match gets a defined result: an empty optional,
 * desktop or unknown.
 */
#include "foundation/enums.hpp"

#include <cmath>

namespace tarvix::foundation {

std::optional<GroupType> groupTypeFromConfigName(std::string_view text) {
  // Exact match on the configuration names, so "url-test" gives URLTest while "URLTest" gives
  // nothing.
  for (auto t : enumValues<GroupType>())
    if (groupTypeConfigName(t) == text) return t;
  return std::nullopt;
}

std::vector<std::string_view> physicalKeys(KeyboardModifier m) {
  switch (m) {
    case KeyboardModifier::alt: return {"Alt Left", "Alt Right"};
    case KeyboardModifier::capsLock: return {"Caps Lock"};
    case KeyboardModifier::control: return {"Control Left", "Control Right"};
    case KeyboardModifier::fn: return {"Fn"};
    case KeyboardModifier::meta: return {"Meta Left", "Meta Right"};
    case KeyboardModifier::shift: return {"Shift Left", "Shift Right"};
  }
  // Reached only by a value outside the enumeration; a new modifier needs its own case above.
  return {};
}

std::vector<SupportPlatform> platformsOf(DashboardWidget w) {
  using P = SupportPlatform;
  switch (w) {
    case DashboardWidget::vpnButton: return {P::Android};
    case DashboardWidget::tunButton:
    case DashboardWidget::systemProxyButton: return {P::Windows, P::Linux, P::macOS};
    default: return {P::Windows, P::Linux, P::macOS, P::Android};
  }
}

std::vector<DashboardWidget> defaultDashboardWidgets() {
  using W = DashboardWidget;
  // Not filtered by platform: systemProxyButton and tunButton are listed although platformsOf
  // leaves Android out for them.
  return {W::networkSpeed, W::systemProxyButton, W::tunButton, W::outboundMode,
          W::networkDetection, W::trafficUsage, W::intranetIp};
}

ViewMode viewModeOf(double width) {
  if (std::isnan(width)) return ViewMode::desktop;
  // Both limits are inclusive: 600 is mobile, 600.5 and 840 are laptop, 841 is desktop.
  if (width <= 600) return ViewMode::mobile;
  if (width <= 840) return ViewMode::laptop;
  return ViewMode::desktop;
}

OrderStatus orderStatusOf(std::int64_t code) {
  // The range test must precede the cast, which relies on declaration order: code 3 gives
  // completed.
  if (code >= 0 && code <= 4) return static_cast<OrderStatus>(code);
  return OrderStatus::unknown;
}

}  // namespace tarvix::foundation
