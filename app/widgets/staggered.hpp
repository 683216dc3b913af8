// Placement of the staggered grid: children of one column width and free
// height, each at the lowest place its column span fits, top to bottom and
// left to right. Plain C++; the QML item (staggered_qml.hpp) lays its
// children out with it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::widgets {

struct StaggeredGridConfig {
  int crossAxisCount = 1;
  double mainAxisSpacing = 0;
  double crossAxisSpacing = 0;
  bool operator==(const StaggeredGridConfig&) const = default;
};

// Heights closer than this count as equal.
inline constexpr double kStaggeredTolerance = 1.0000000001;

// The tie rule of every staggered placement (this grid's columns and the
// reorder grid's skyline): a candidate height only beats the best one when
// it is lower by the tolerance, and a top only blocks a run when it is
// higher than the candidate by the tolerance.
inline bool lowerByTolerance(double candidate, double best) {
  return candidate < best && best - candidate >= kStaggeredTolerance;
}
inline bool higherByTolerance(double top, double candidate) {
  return top >= candidate && top - candidate >= kStaggeredTolerance;
}

struct StaggeredPlace {
  int column = 0;
  double top = 0;
};
// The leftmost run of span adjacent columns all no higher than the lowest
// such candidate top (within the tolerance).
StaggeredPlace findStaggeredPlace(const std::vector<double>& columnTops, int span);

struct StaggeredGridParentData {
  double x = 0;
  double y = 0;
  std::optional<int> crossAxisCellCount;  // none means 1
  std::string text() const;
};

struct StaggeredLayout {
  std::vector<StaggeredGridParentData> children;  // offsets, in child order
  std::vector<double> widths;                     // the width each child was given
  double naturalHeight = 0;                       // max column top - mainAxisSpacing
  double height = 0;                              // naturalHeight within [minHeight, maxHeight]
  bool overflow = false;                          // the constraints changed the natural height
};

// spans: each child's crossAxisCellCount (none = 1). heightFor(i, width)
// lays child i out at exactly that width and gives its height.
StaggeredLayout layoutStaggered(const StaggeredGridConfig& config, double maxWidth,
                                const std::vector<std::optional<int>>& spans,
                                const std::function<double(std::size_t, double)>& heightFor, double minHeight = 0,
                                double maxHeight = 1e300);

}  // namespace tarvix::widgets
