// The pixel-level prediction of a staggered layout that the reorder grid
// animates towards while an item is dragged: a skyline of the tops reached
// so far, filled position by position without a layout pass of the grid.
// Plain C++ (no Qt): the same tie rule as the grid's own placement.
#pragma once

#include <vector>

namespace tarvix::widgets {

struct SkyPoint {
  double x = 0;
  double y = 0;
  bool operator==(const SkyPoint&) const = default;
};

// Points sorted by x; each ends a horizontal segment at x whose top is at
// y; the first segment starts at 0. The last point's x is the grid width.
class Skyline {
 public:
  explicit Skyline(double gridWidth, double gridHeight);

  // The top-left corner of the lowest run as wide as w (the leftmost among
  // heights within the tolerance). When no lower run is wide enough it is
  // x = 0 at the highest segment.
  SkyPoint findSlot(double w, double h) const;
  // Raises the segments under [slot.x, right) to bottom, where right and
  // bottom are the item's far edges plus the spacings, kept in the grid.
  void place(SkyPoint slot, double w, double h, double crossAxisSpacing, double mainAxisSpacing);
  // findSlot, then place.
  SkyPoint add(double w, double h, double crossAxisSpacing, double mainAxisSpacing);

  const std::vector<SkyPoint>& points() const { return points_; }

 private:
  double width_;
  double height_;
  std::vector<SkyPoint> points_;
};

}  // namespace tarvix::widgets
