// The box the side sheet's body slides in with: the child keeps its
// natural width, stands at the right edge pushed out by (1 - factor) of
// that width, and each new child size is reported once. The sheet's
// clip record (what the barrier's accessibility area leaves out) comes
// from that size.
#pragma once

#include "widgets/view_helpers.hpp"

#include <optional>

namespace tarvix::widgets {

struct BoxSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const BoxSize&, const BoxSize&) = default;
};

struct AlignedPlacement {
  double x = 0;
  double y = 0;
  BoxSize child;                    // the child's laid-out size
  std::optional<BoxSize> reported;  // set when this layout changed the size
};

class AlignedSizeReporter {
 public:
  // Lays out a child of natural size `natural` in a box of `box` (the
  // child's height limited to the box's); factor 0 puts it just outside
  // the right edge, 1 puts its right edge on the box's.
  AlignedPlacement layout(BoxSize box, BoxSize natural, double factor);
  BoxSize lastReported() const { return last_; }

 private:
  BoxSize last_;
};

// A sheet of `sheet` at the right edge: the insets that the barrier's node
// leaves out, so it stops at the sheet's left edge.
Insets sideSheetClip(BoxSize sheet);

}  // namespace tarvix::widgets
