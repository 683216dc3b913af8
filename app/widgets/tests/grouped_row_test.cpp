// A block of grouped rows: round corners only at the block's ends, dividers
// between rows, and what a press does in and out of select mode.
#include "widgets/grouped_row.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

TEST(GroupedRow, ShapeByPlace) {
  struct Case {
    GroupedRowPlace place;
    double top, bottom;
    bool divider;
  } const cases[] = {
      {{.isFirst = true}, 24, 0, true},
      {{}, 0, 0, true},
      {{.isLast = true}, 0, 24, false},
      {{.isFirst = true, .isLast = true}, 24, 24, false},
      // A flat row is square and stands alone.
      {{.isFirst = true, .isLast = false, .isFlat = true}, 0, 0, false},
      {{.isFirst = true, .isLast = true, .isFlat = true}, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto s = groupedRowShape(c.place);
    const auto where = ::testing::Message() << "first " << c.place.isFirst << " last " << c.place.isLast << " flat "
                                            << c.place.isFlat;
    EXPECT_EQ(s.topRadius, c.top) << where;
    EXPECT_EQ(s.bottomRadius, c.bottom) << where;
    EXPECT_EQ(s.divider, c.divider) << where;
  }
}

TEST(GroupedRow, PressBySelectModeAndFlatness) {
  EXPECT_EQ(groupedRowPress(false, false), GroupedRowPress::edit);
  EXPECT_EQ(groupedRowPress(true, false), GroupedRowPress::selectToggle);
  EXPECT_EQ(groupedRowPress(false, true), GroupedRowPress::none);
  EXPECT_EQ(groupedRowPress(true, true), GroupedRowPress::none);
}

}  // namespace
}  // namespace tarvix::widgets
