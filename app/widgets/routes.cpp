/*
 * Decides from the view mode and the caller's options which route to push and how it looks, and
 * computes the animation curves. The planners are pure functions that touch no UI; fields they
 * leave out keep RoutePlan's defaults. The name functions give the text under which the enums
 * leave C++.
 */
#include "widgets/routes.hpp"

#include <algorithm>

namespace tarvix::widgets {

std::string_view sheetTypeName(SheetType type) {
  switch (type) {
    case SheetType::page: return "page";
    case SheetType::bottomSheet: return "bottomSheet";
    case SheetType::sideSheet: return "sideSheet";
  }
  return "page";
}

std::string_view routeKindName(RouteKind kind) {
  switch (kind) {
    case RouteKind::page: return "page";
    case RouteKind::modalPage: return "modalPage";
    case RouteKind::bottomSheet: return "bottomSheet";
    case RouteKind::sideSheet: return "sideSheet";
    case RouteKind::dialog: return "dialog";
  }
  return "page";
}

double cubicCurve(double x1, double y1, double x2, double y2, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto at = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // The curve's x grows with s for control points inside [0, 1]: halve
  // the interval until x(s) is within a hair of t.
  double lo = 0, hi = 1, s = t;
  // Forty halvings narrow the interval to 2^-40, about 1e-12. For the curve (0, 0, 0, 1), x(s) is
  // s cubed, so t = 0.125 settles on s = 0.5, and y is 3 * 0.5 * 0.25 + 0.125 = 0.5.
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (at(x1, x2, s) < t) lo = s;
    else hi = s;
  }
  return at(y1, y2, s);
}

RoutePlan planPage(bool mobileView) {
  return RoutePlan{.kind = mobileView ? RouteKind::page : RouteKind::modalPage, .type = SheetType::page};
}

RoutePlan planSidePage(bool mobileView, const SidePageOptions& options) {
  // When forced on the desktop this gives the modal page, and both width and blurBackground are
  // ignored.
  if (mobileView || options.forcePage) return planPage(mobileView);
  return RoutePlan{.kind = RouteKind::sideSheet,
                   .type = SheetType::sideSheet,
                   .maxWidth = options.width.value_or(kSideSheetDefaultWidth),
                   .blur = options.blurBackground};
}

RoutePlan planSheet(bool mobileView, const SheetOptions& options) {
  if (mobileView) {
    return RoutePlan{.kind = RouteKind::bottomSheet,
                     .type = SheetType::bottomSheet,
                     .isScrollControlled = options.isScrollControlled};
  }
  return RoutePlan{.kind = RouteKind::sideSheet,
                   .type = SheetType::sideSheet,
                   .maxWidth = kSideSheetDefaultWidth,
                   .blur = true,
                   .isScrollControlled = options.isScrollControlled};
}

}  // namespace tarvix::widgets
