/*
 * Works out a window's top-left corner from display rectangles, keeping no state between calls. A
 * stored corner is returned as it is; the fallback centres the window on one chosen display.
 */
#include "shell/window_placement.hpp"

namespace tarvix::shell {

bool displayContains(const Display& d, Point p) {
  if (!d.visibleOrigin) return false;
  const Point o = *d.visibleOrigin;
  return p.x >= o.x && p.y >= o.y && p.x < o.x + d.width && p.y < o.y + d.height;
}

Point centredPosition(const std::vector<Display>& displays, Point pointer, double width, double height) {
  if (displays.empty()) return {0, 0};
  const Display* on = nullptr;
  for (const auto& d : displays)
    if (displayContains(d, pointer)) {
      on = &d;
      break;
    }
  if (!on)
    for (const auto& d : displays)
      if (d.primary) {
        on = &d;
        break;
      }
  if (!on) on = &displays.front();
  Point o = on->visibleOrigin.value_or(Point{});
  double w = on->visibleWidth.value_or(on->width);
  double h = on->visibleHeight.value_or(on->height);
  // A 1920 x 1040 visible area at (0, 40) puts a 720 square at (600, 200). A window larger than
  // the area starts left of or above it.
  return {o.x + (w - width) / 2, o.y + (h - height) / 2};
}

Point restoredPosition(const foundation::WindowProps& stored, const std::vector<Display>& displays,
                       Point pointer, double width, double height) {
  double left = stored.left.value_or(0);
  double top = stored.top.value_or(0);
  if (left != 0 || top != 0) {
    Point corner{left, top};
    Point far{left + stored.width, top + stored.height};
    // With a 1920 x 1080 display at (0, 0) and a 720 square, (-100, 200) is kept, since (620, 920)
    // is inside; (-100, 600) is centred.
    for (const auto& d : displays)
      if (displayContains(d, corner) || displayContains(d, far)) return corner;
  }
  return centredPosition(displays, pointer, width, height);
}

}  // namespace tarvix::shell
