// Where a page, side page or sheet opens, decided from the view mode: in
// mobile view as full pages and bottom sheets, on the desktop as side
// sheets (at most 360 wide) and the app's modal page route. The QML
// navigator (Routes, Navigator) follows these plans; the durations of the
// route transitions live here too so the tests read the same numbers.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarvix::widgets {

using namespace std::chrono_literals;

// How a sheet's content is being shown, so one view can adapt.
enum class SheetType { page, bottomSheet, sideSheet };
std::string_view sheetTypeName(SheetType type);

// The route a helper pushes.
enum class RouteKind { page, modalPage, bottomSheet, sideSheet, dialog };
std::string_view routeKindName(RouteKind kind);

inline constexpr double kSideSheetDefaultWidth = 360;
// A sheet that does not control its scrolling takes at most 9/16 of the height.
inline constexpr double kScrollControlDisabledMaxRatio = 9.0 / 16.0;

inline constexpr std::chrono::milliseconds kPageForward = 260ms;
inline constexpr std::chrono::milliseconds kPageReverse = 200ms;
inline constexpr std::chrono::milliseconds kDialogIn = 150ms;
inline constexpr std::chrono::milliseconds kDialogOut = 75ms;
inline constexpr std::chrono::milliseconds kSideSheetIn = 300ms;
inline constexpr std::chrono::milliseconds kSideSheetOut = 200ms;

// The value at time t (0..1) of the cubic curve through (0,0), (x1,y1),
// (x2,y2), (1,1), as animation curves are given: the sheets read their
// slide and barrier from it.
double cubicCurve(double x1, double y1, double x2, double y2, double t);

struct SheetOptions {
  bool isScrollControlled = false;
};

struct SidePageOptions {
  std::optional<double> width;
  bool blurBackground = true;
  bool forcePage = false;
};

struct RoutePlan {
  RouteKind kind = RouteKind::page;
  SheetType type = SheetType::page;  // what the builder is told
  std::optional<double> maxWidth;    // side sheets only
  bool blur = false;
  bool isScrollControlled = false;
  friend bool operator==(const RoutePlan&, const RoutePlan&) = default;
};

// `openPage`: a full page in mobile view, the modal page route otherwise.
RoutePlan planPage(bool mobileView);
// `openSidePage`: a page in mobile view or when forced, else a side sheet.
RoutePlan planSidePage(bool mobileView, const SidePageOptions& options);
// `openSheet`: a bottom sheet in mobile view, else a blurred side sheet.
RoutePlan planSheet(bool mobileView, const SheetOptions& options);

}  // namespace tarvix::widgets
