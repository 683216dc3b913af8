// Where pages and sheets open in each view mode: one table for the three
// openers, the desktop's side sheets capped at 360 unless a width is given.
#include "widgets/routes.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

TEST(RoutePlans, ByViewModeAndOptions) {
  struct Case {
    const char* name;
    RoutePlan plan, expected;
  };
  const Case cases[] = {
      {"page, mobile", planPage(true), {RouteKind::page, SheetType::page}},
      {"page, desktop", planPage(false), {RouteKind::modalPage, SheetType::page}},
      {"side page, desktop", planSidePage(false, {}), {RouteKind::sideSheet, SheetType::sideSheet, 360, true}},
      {"side page, width 500, no blur",
       planSidePage(false, {.width = 500, .blurBackground = false}),
       {RouteKind::sideSheet, SheetType::sideSheet, 500, false}},
      {"side page, forced", planSidePage(false, {.forcePage = true}), {RouteKind::modalPage, SheetType::page}},
      {"side page, mobile", planSidePage(true, {}), {RouteKind::page, SheetType::page}},
      {"sheet, mobile", planSheet(true, {.isScrollControlled = true}),
       {RouteKind::bottomSheet, SheetType::bottomSheet, std::nullopt, false, true}},
      {"sheet, desktop", planSheet(false, {}), {RouteKind::sideSheet, SheetType::sideSheet, 360, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.plan, c.expected) << c.name;
}

TEST(RoutePlans, CubicCurves) {
  struct Case {
    double x1, y1, x2, y2, t, value;
  };
  const Case cases[] = {
      {0, 0, 1, 1, 0.3, 0.3},            // the straight line
      {0.25, 0.1, 0.25, 1.0, 0, 0},      // ease: the ends are fixed
      {0.25, 0.1, 0.25, 1.0, 1, 1},
      {0.25, 0.1, 0.25, 1.0, 0.5, 0.8024},
      {0, 0, 0, 1, 0.5, 0.8899},         // decelerate: most of the way at half time
      {0, 0, 0, 1, -1, 0},               // out of range is clamped
      {0, 0, 0, 1, 2, 1},
  };
  for (const auto& c : cases) EXPECT_NEAR(cubicCurve(c.x1, c.y1, c.x2, c.y2, c.t), c.value, 2e-3) << c.t;
}

}  // namespace
}  // namespace tarvix::widgets
