// The pixel-level prediction of a staggered layout that the reorder grid
// animates towards while an item is dragged: a skyline of the tops reached
// so far, filled position by position without a layout pass of the grid.
// Plain C++ (no Qt): the same tie rule as the grid's own placement.
#pragma once

#include <vector>

namespace tarvix::widgets {

// A point, an offset or a size (x the width, y the height) on the grid.
struct GridVec {
  double x = 0;
  double y = 0;
  bool operator==(const GridVec&) const = default;
};

// Points sorted by x; each ends a horizontal segment at x whose top is at
// y; the first segment starts at 0. The last point's x is the grid width.
class Skyline {
 public:
  explicit Skyline(double gridWidth, double gridHeight);

  // The top-left corner of the lowest run as wide as w (the leftmost among
  // heights within the tolerance). When no lower run is wide enough it is
  // x = 0 at the highest segment.
  GridVec findSlot(double w, double h) const;
  // Raises the segments under [slot.x, right) to bottom, where right and
  // bottom are the item's far edges plus the spacings, kept in the grid.
  void place(GridVec slot, double w, double h, double crossAxisSpacing, double mainAxisSpacing);
  // findSlot, then place.
  GridVec add(double w, double h, double crossAxisSpacing, double mainAxisSpacing);

  const std::vector<GridVec>& points() const { return points_; }

 private:
  double width_;
  double height_;
  std::vector<GridVec> points_;
};

}  // namespace tarvix::widgets
