// Where the fixed-size window goes: its last place when that is still on a
// display, else the middle of the display under the mouse pointer.
#pragma once

#include "foundation/settings.hpp"

#include <optional>
#include <vector>

namespace tarvix::shell {

inline constexpr double kWindowSize = 720;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Display {
  double width = 0;  // full size
  double height = 0;
  std::optional<Point> visibleOrigin;  // the part the taskbar leaves
  std::optional<double> visibleWidth;
  std::optional<double> visibleHeight;
  bool primary = false;
};

// The display's rectangle (visible origin, full size) holds the point;
// left and top edges count, right and bottom do not.
bool displayContains(const Display& d, Point p);

// The top-left corner that centres a window of that size on the display
// under the pointer (the primary one, or the first, when none is).
Point centredPosition(const std::vector<Display>& displays, Point pointer, double width, double height);

// The stored place when (left, top) or (left + width, top + height) lies on
// a display that reports its visible origin; centred otherwise, and when
// both are 0 or absent.
Point restoredPosition(const foundation::WindowProps& stored, const std::vector<Display>& displays,
                       Point pointer, double width = kWindowSize, double height = kWindowSize);

}  // namespace tarvix::shell
