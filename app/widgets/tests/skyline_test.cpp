// The skyline that predicts the reorder grid's slots, as case tables: the
// staggered example (spans 4, 4, 8, 4), the tolerance ties, the fallback to
// x = 0 at the highest segment, spacings and the grid's bounds.
#include "widgets/skyline.hpp"

#include "widgets/staggered.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

struct Item {
  double w, h;
};

TEST(SkylineSlots, PlacementTable) {
  struct Case {
    const char* name;
    double width, height, cross, main;
    std::vector<Item> items;
    std::vector<GridVec> want;  // the slot of each item in turn
  };
  const Case cases[] = {
      {"spans 4, 4, 8, 4 of 8 columns", 800, 110, 0, 0,
       {{400, 50}, {400, 70}, {800, 30}, {400, 10}},
       {{0, 0}, {400, 0}, {0, 70}, {0, 100}}},
      {"within the tolerance the earlier height wins", 800, 200, 0, 0,
       {{400, 50}, {400, 49}, {400, 10}},
       {{0, 0}, {400, 0}, {0, 50}}},
      {"a hair higher: the earlier slot", 800, 200, 0, 0,
       {{400, 50}, {400, 50.00000000005}, {400, 10}},
       {{0, 0}, {400, 0}, {0, 50}}},
      {"lower by more than 1.0000000001 wins", 800, 200, 0, 0,
       {{400, 50}, {400, 48.9999999}, {400, 10}},
       {{0, 0}, {400, 0}, {400, 48.9999999}}},
      {"no lower run wide enough: x = 0 on the highest segment", 300, 200, 0, 0,
       {{100, 10}, {100, 90}, {100, 20}, {200, 5}},
       {{0, 0}, {100, 0}, {200, 0}, {0, 90}}},
      {"a run across two lower segments", 300, 200, 0, 0,
       {{100, 10}, {100, 12}, {100, 90}, {200, 5}},
       {{0, 0}, {100, 0}, {200, 0}, {0, 12}}},
      {"spacings, the last edge kept in the grid", 410, 200, 10, 8,
       {{200, 20}, {200, 30}, {410, 5}, {200, 1}},
       {{0, 0}, {210, 0}, {0, 38}, {0, 51}}},
      {"wider than the grid: left, on top", 300, 200, 0, 0,
       {{100, 40}, {400, 5}},
       {{0, 0}, {0, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Skyline sky(c.width, c.height);
    std::vector<GridVec> got;
    for (const Item& item : c.items) got.push_back(sky.add(item.w, item.h, c.cross, c.main));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].x, c.want[i].x) << "item " << i;
      EXPECT_DOUBLE_EQ(got[i].y, c.want[i].y) << "item " << i;
    }
  }
}

TEST(SkylineSlots, SegmentsAfterEachPlacement) {
  Skyline sky(300, 50);
  EXPECT_EQ(sky.points(), (std::vector<GridVec>{{300, 0}}));
  sky.add(100, 10, 0, 0);
  EXPECT_EQ(sky.points(), (std::vector<GridVec>{{100, 10}, {300, 0}}));
  EXPECT_EQ(sky.add(100, 20, 0, 0), (GridVec{100, 0}));
  EXPECT_EQ(sky.points(), (std::vector<GridVec>{{100, 10}, {200, 20}, {300, 0}}));
  // Over the first two, on the higher one; its bottom is kept at the grid's
  // height and the first point shrinks to an empty segment at 0.
  EXPECT_EQ(sky.add(200, 70, 0, 0), (GridVec{0, 20}));
  EXPECT_EQ(sky.points(), (std::vector<GridVec>{{0, 10}, {200, 50}, {300, 0}}));
}

// The grid's own placement and the skyline agree on the same cards.
TEST(SkylineSlots, AgreesWithTheStaggeredGrid) {
  const std::vector<std::optional<int>> spans{2, 1, 1, 2, 1, 3, 1};
  const std::vector<double> heights{40, 25, 60, 10, 33, 20, 5};
  const StaggeredGridConfig config{3, 6, 9};
  const double width = 309;
  const StaggeredLayout grid = layoutStaggered(config, width, spans,
                                               [&](std::size_t i, double) { return heights[i]; });
  Skyline sky(width, 1e9);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const GridVec slot = sky.add(grid.widths[i], heights[i], config.crossAxisSpacing, config.mainAxisSpacing);
    EXPECT_NEAR(slot.x, grid.children[i].x, 1e-9) << i;
    EXPECT_NEAR(slot.y, grid.children[i].y, 1e-9) << i;
  }
}

}  // namespace
}  // namespace tarvix::widgets
