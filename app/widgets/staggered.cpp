/*
 * Places grid children one after another on an array of column tops. Each child is measured first,
 * then put at the place found for its span, and the tops it covers are raised for the next one.
 */
#include "widgets/staggered.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvix::widgets {

// Needs a span from 1 to the column count; otherwise the top stays infinite. Tops {100, 0, 0.5}
// with span 2 give column 1, top 0: the 0.5 is within the tolerance.
StaggeredPlace findStaggeredPlace(const std::vector<double>& tops, int span) {
  const int n = static_cast<int>(tops.size());
  StaggeredPlace best{0, std::numeric_limits<double>::infinity()};
  for (int j = 0; j < n; ++j) {
    const double d = tops[j];
    if (!lowerByTolerance(d, best.top)) continue;
    int run = 0;
    int start = 0;
    for (int l = 0; run < span && l < n && n - l >= span - run; ++l) {
      const double t = tops[l];
      if (higherByTolerance(t, d)) {
        run = 0;
        start = l + 1;
      } else if (++run == span) {
        best = {start, d};
      }
    }
  }
  return best;
}

// An unset count prints as null, though the layout treats it as 1.
std::string StaggeredGridParentData::text() const {
  std::string count = crossAxisCellCount ? std::to_string(*crossAxisCellCount) : "null";
  return "crossAxisCellCount=" + count + "; mainAxisCellCount=null;";
}

StaggeredLayout layoutStaggered(const StaggeredGridConfig& config, double maxWidth,
                                const std::vector<std::optional<int>>& spans,
                                const std::function<double(std::size_t, double)>& heightFor, double minHeight,
                                double maxHeight) {
  const int n = std::max(1, config.crossAxisCount);
  // Width 320, spacing 10 and 3 columns give a stride of 110: one column is 100 wide, two are 210
  // with the gap between them.
  const double stride = (maxWidth + config.crossAxisSpacing) / n;
  std::vector<double> tops(static_cast<std::size_t>(n), 0.0);
  StaggeredLayout out;
  out.children.reserve(spans.size());
  out.widths.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const int s = std::clamp(spans[i].value_or(1), 1, n);
    const double width = s * stride - config.crossAxisSpacing;
    const double h = heightFor(i, width);
    const StaggeredPlace place = findStaggeredPlace(tops, s);
    out.children.push_back({.x = place.column * stride, .y = place.top, .crossAxisCellCount = spans[i]});
    out.widths.push_back(width);
    for (int c = place.column; c < place.column + s; ++c) tops[c] = place.top + h + config.mainAxisSpacing;
  }
  out.naturalHeight = *std::max_element(tops.begin(), tops.end()) - config.mainAxisSpacing;
  // The inner max keeps the bounds in the order std::clamp requires; if they conflict, minHeight
  // wins.
  out.height = std::clamp(out.naturalHeight, minHeight, std::max(minHeight, maxHeight));
  out.overflow = out.height != out.naturalHeight;
  return out;
}

}  // namespace tarvix::widgets
