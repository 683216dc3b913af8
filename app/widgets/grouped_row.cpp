/*
 * Pure mappings from a row's place and the editor's mode to its look and its press action; nothing
 * is kept between calls.
 */
#include "widgets/grouped_row.hpp"

namespace tarvix::widgets {

GroupedRowShape groupedRowShape(GroupedRowPlace place) {
  if (place.isFlat) return {};
  // A lone row is both first and last: radius 24 at top and bottom, no divider.
  return {.topRadius = place.isFirst ? kGroupedRowRadius : 0,
          .bottomRadius = place.isLast ? kGroupedRowRadius : 0,
          .divider = !place.isLast};
}

GroupedRowPress groupedRowPress(bool inSelectMode, bool isFlat) {
  if (isFlat) return GroupedRowPress::none;
  return inSelectMode ? GroupedRowPress::selectToggle : GroupedRowPress::edit;
}

}  // namespace tarvix::widgets
