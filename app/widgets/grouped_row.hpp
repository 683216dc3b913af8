// The rows of a list editor drawn as one rounded block: which corners of a
// row are round, whether a divider follows it and what pressing it does.
#pragma once

namespace tarvix::widgets {

struct GroupedRowPlace {
  bool isFirst = false;
  bool isLast = false;
  bool isFlat = false;
};

struct GroupedRowShape {
  double topRadius = 0;     // both top corners
  double bottomRadius = 0;  // both bottom corners
  bool divider = false;     // a hairline below the row, inset 14 each side
};

inline constexpr double kGroupedRowRadius = 24;
inline constexpr double kGroupedRowDividerInset = 14;

GroupedRowShape groupedRowShape(GroupedRowPlace place);

enum class GroupedRowPress { none, selectToggle, edit };

// A flat row is not pressable; in select mode a press toggles the
// selection, otherwise it edits.
GroupedRowPress groupedRowPress(bool inSelectMode, bool isFlat);

}  // namespace tarvix::widgets
