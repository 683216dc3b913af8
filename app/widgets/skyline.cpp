/*
 * Predicts item positions in pixels from an outline of the tops reached so far. add() looks up a
 * slot in the outline, then raises the outline there, so each result depends on the items added
 * before it.
 */
#include "widgets/skyline.hpp"

#include "widgets/staggered.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvix::widgets {

Skyline::Skyline(double gridWidth, double gridHeight)
    : width_(gridWidth), height_(gridHeight), points_{{gridWidth, 0}} {}

// Tries each point's height as a level and scans from the left for a run of segments no higher
// than it. The candidate's own x plays no part.
GridVec Skyline::findSlot(double w, double /*h*/) const {
  GridVec best{0, std::numeric_limits<double>::infinity()};
  for (const GridVec& candidate : points_) {
    const double f = candidate.y;
    if (!lowerByTolerance(f, best.y)) continue;  // equal heights keep the earlier slot
    double runStart = 0;
    double run = 0;
    for (std::size_t i = 0; i < points_.size() && run < w; ++i) {
      if (runStart + w - width_ >= kStaggeredTolerance) break;  // the run would leave the grid
      const GridVec& p = points_[i];
      if (higherByTolerance(p.y, f)) {
        runStart = p.x;
        run = 0;
        continue;
      }
      run = p.x - runStart;
      // A run may fall short by less than the tolerance: 99.5 takes an item 100 wide.
      if (run >= w || w - run < kStaggeredTolerance) {
        best = {runStart, f};
        break;  // the leftmost run at this height
      }
    }
  }
  if (std::isinf(best.y)) {
    // Only an item wider than the grid fits nowhere: at the left, on top of everything.
    best.y = 0;
    for (const GridVec& p : points_) best.y = std::max(best.y, p.y);
  }
  return best;
}

// In a grid 100 wide, a 40 x 30 item at (0, 0) with spacings of 10 turns {(100, 0)} into {(50,
// 40), (100, 0)}.
void Skyline::place(GridVec slot, double w, double h, double crossAxisSpacing, double mainAxisSpacing) {
  const double right = std::min(slot.x + w + crossAxisSpacing, width_);
  const double bottom = std::min(slot.y + h + mainAxisSpacing, height_);
  const auto firstAtLeast = [this](double x) {
    const auto it = std::find_if(points_.begin(), points_.end(), [x](const GridVec& p) { return p.x >= x; });
    return static_cast<std::size_t>(it - points_.begin());
  };
  const std::size_t a = firstAtLeast(slot.x);
  std::size_t b = firstAtLeast(right);
  if (b == points_.size()) points_.push_back({width_, 0});  // right never passes the grid: only for safety
  if (a != b && a < points_.size() && points_[a].x != slot.x) points_[a].x = slot.x;
  // When right falls inside a segment, the new point splits it and the remainder keeps its old
  // height.
  if (points_[b].x != right)
    points_.insert(points_.begin() + static_cast<std::ptrdiff_t>(b), GridVec{right, bottom});
  else
    points_[b] = {right, bottom};
  // Drops the points the item covers. With a equal to b the range is empty.
  const std::size_t from = a + 1 > b ? b : a + 1;
  points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(from), points_.begin() + static_cast<std::ptrdiff_t>(b));
}

GridVec Skyline::add(double w, double h, double crossAxisSpacing, double mainAxisSpacing) {
  const GridVec slot = findSlot(w, h);
  place(slot, w, h, crossAxisSpacing, mainAxisSpacing);
  return slot;
}

}  // namespace tarvix::widgets
