/*
 * Places a child against a box's right edge and reports its size when it differs from the last
 * one.
 */
#include "widgets/aligned_box.hpp"

#include <algorithm>

namespace tarvix::widgets {

AlignedPlacement AlignedSizeReporter::layout(BoxSize box, BoxSize natural, double factor) {
  AlignedPlacement out;
  out.child = {std::max(0.0, natural.width), std::clamp(natural.height, 0.0, std::max(0.0, box.height))};
  // Box 400, child 300, factor 0.25: x is 325.
  out.x = box.width - out.child.width * factor;
  if (out.child != last_) {
    last_ = out.child;
    out.reported = last_;
  }
  return out;
}

Insets sideSheetClip(BoxSize sheet) { return {0, 0, std::max(0.0, sheet.width), 0}; }

}  // namespace tarvix::widgets
