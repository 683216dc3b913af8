// The four insets of a box, as the layouts of the widgets give them.
#pragma once

namespace tarvix::widgets {

struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Insets&) const = default;
};

}  // namespace tarvix::widgets
