// Staggered placement as case tables: the Part-shaped edge cases (8
// columns with spans 4, 4, 8, 4; a span above the column count; no
// children; the tolerance tie) and the parent data's text.
#include "widgets/staggered.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarvix::widgets {
namespace {

struct Placed {
  double x, y, width;
};

TEST(StaggeredPlacement, LayoutTable) {
  struct Case {
    const char* name;
    StaggeredGridConfig config;
    double width;
    std::vector<std::optional<int>> spans;
    std::vector<double> heights;
    std::vector<Placed> want;
    double height;
  };
  // 8 columns of 100 over 800 without spacing; 4 columns of 95 with 10 gaps.
  const Case cases[] = {
      {"8 columns: 4, 4, 8, 4",
       {8, 0, 0},
       800,
       {4, 4, 8, 4},
       {50, 70, 30, 10},
       {{0, 0, 400}, {400, 0, 400}, {0, 70, 800}, {0, 100, 400}},
       110},
      {"with spacing",
       {4, 8, 10},
       410,
       {2, std::nullopt, 1, 4},
       {20, 40, 10, 5},
       {{0, 0, 200}, {210, 0, 95}, {315, 0, 95}, {0, 48, 410}},
       53},
      {"span above the column count covers all", {3, 0, 0}, 300, {7, 1}, {10, 20}, {{0, 0, 300}, {0, 10, 100}}, 30},
      {"none: minus the spacing", {4, 6, 0}, 400, {}, {}, {}, -6},
      // Nothing spans no column, and a grid has at least one: no infinite
      // place, no division by zero.
      {"span 0 and count 0 take one column", {0, 0, 0}, 100, {0, -3}, {10, 20}, {{0, 0, 100}, {0, 10, 100}}, 30},
      {"lowest column first, then leftmost",
       {3, 0, 0},
       300,
       {1, 1, 1, 1, 1},
       {30, 10, 20, 5, 5},
       {{0, 0, 100}, {100, 0, 100}, {200, 0, 100}, {100, 10, 100}, {100, 15, 100}},
       30},
  };
  for (const Case& c : cases) {
    StaggeredLayout l = layoutStaggered(c.config, c.width, c.spans, [&](std::size_t i, double) { return c.heights[i]; });
    ASSERT_EQ(l.children.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_DOUBLE_EQ(l.children[i].x, c.want[i].x) << c.name << " #" << i;
      EXPECT_DOUBLE_EQ(l.children[i].y, c.want[i].y) << c.name << " #" << i;
      EXPECT_DOUBLE_EQ(l.widths[i], c.want[i].width) << c.name << " #" << i;
    }
    EXPECT_DOUBLE_EQ(l.naturalHeight, c.height) << c.name;
  }
}

TEST(StaggeredPlacement, FindPlaceTable) {
  struct Case {
    const char* name;
    std::vector<double> tops;
    int span;
    StaggeredPlace want;
  };
  const Case cases[] = {
      {"tie within the tolerance: the first column's top", {10, 10.5, 40}, 2, {0, 10}},
      {"just outside the tolerance: the lower column alone is no run", {10, 11.0000001, 40}, 2, {0, 11.0000001}},
      {"a span of one takes the lowest", {10, 5, 7}, 1, {1, 5}},
      {"a run to the right", {50, 0, 0, 50}, 2, {1, 0}},
      {"no run below the tallest but across all", {0, 30, 0, 30}, 4, {0, 30}},
      {"ties: leftmost", {3, 3, 3}, 1, {0, 3}},
  };
  for (const Case& c : cases) {
    StaggeredPlace p = findStaggeredPlace(c.tops, c.span);
    EXPECT_EQ(p.column, c.want.column) << c.name;
    EXPECT_DOUBLE_EQ(p.top, c.want.top) << c.name;
  }
}

TEST(StaggeredPlacement, ParentDataTextAndConstraints) {
  EXPECT_EQ((StaggeredGridParentData{.crossAxisCellCount = 3}).text(),
            "crossAxisCellCount=3; mainAxisCellCount=null;");
  EXPECT_EQ(StaggeredGridParentData{}.text(), "crossAxisCellCount=null; mainAxisCellCount=null;");
  // The constraints raise the empty grid's -spacing to their minimum and
  // record the change.
  StaggeredLayout empty = layoutStaggered({4, 6, 0}, 400, {}, {}, 0, 1000);
  EXPECT_DOUBLE_EQ(empty.height, 0);
  EXPECT_TRUE(empty.overflow);
  StaggeredLayout capped = layoutStaggered({1, 0, 0}, 100, {1}, [](std::size_t, double) { return 500.0; }, 0, 200);
  EXPECT_DOUBLE_EQ(capped.height, 200);
  EXPECT_TRUE(capped.overflow);
}

}  // namespace
}  // namespace tarvix::widgets
