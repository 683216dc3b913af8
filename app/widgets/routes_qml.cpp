/*
 * Translates between QML's loose option maps and the typed planners: missing keys fall back to
 * defaults, the plan is computed in C++, and toMap turns it into names and plain values.
 */
#include "widgets/routes_qml.hpp"

namespace tarvix::widgets {

namespace {

QString q(std::string_view s) { return QString::fromLatin1(s.data(), qsizetype(s.size())); }

}  // namespace

QVariantMap RoutePlannerQml::planSidePage(bool mobileView, const QVariantMap& options) const {
  SidePageOptions o;
  // A width that is no number (absent, null, text) takes the default.
  bool isNumber = false;
  const double width = options.value("width").toDouble(&isNumber);
  // Zero is accepted as a width, while a negative number or NaN fails the comparison and leaves
  // the option unset, so a side sheet then gets 360.
  if (isNumber && width >= 0) o.width = width;
  o.blurBackground = options.value("blurBackground", true).toBool();
  o.forcePage = options.value("forcePage", false).toBool();
  return toMap(widgets::planSidePage(mobileView, o));
}

QVariantMap RoutePlannerQml::planSheet(bool mobileView, const QVariantMap& options) const {
  return toMap(widgets::planSheet(mobileView, {.isScrollControlled = options.value("isScrollControlled").toBool()}));
}

QVariantMap RoutePlannerQml::toMap(const RoutePlan& plan) {
  QVariantMap map{{"kind", q(routeKindName(plan.kind))},
                  {"type", q(sheetTypeName(plan.type))},
                  {"blur", plan.blur},
                  {"isScrollControlled", plan.isScrollControlled}};
  if (plan.maxWidth) map.insert("maxWidth", *plan.maxWidth);
  return map;
}

}  // namespace tarvix::widgets
