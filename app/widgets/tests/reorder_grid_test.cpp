// The reorder grid's state: the order while hovering (a table of moves),
// the predicted translations, the committed order of a drop (also where the
// item started) and of a removal, and the drop spring.
#include "widgets/reorder_grid.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

// Four cards of 100 x 50 in a 200-wide grid of two columns, no spacing:
// item i at ((i % 2) * 100, (i / 2) * 50), the grid at (10, 20).
ReorderGridState fourCards() {
  ReorderGridState s;
  s.reset(4);
  std::vector<GridVec> sizes(4, GridVec{100, 50});
  std::vector<GridVec> tops;
  for (int i = 0; i < 4; ++i) tops.push_back({10.0 + (i % 2) * 100, 20.0 + (i / 2) * 50});
  s.captureLayout(sizes, tops, {10, 20}, {200, 100});
  return s;
}

TEST(ReorderGridOrder, HoverTable) {
  struct Case {
    const char* name;
    int dragged;
    std::vector<int> hovers;
    std::vector<int> order;
    int target;
    std::vector<int> dropped;
  };
  const Case cases[] = {
      {"forwards", 0, {2}, {1, 2, 0, 3}, 2, {1, 2, 0, 3}},
      {"backwards", 3, {1}, {0, 3, 1, 2}, 1, {0, 3, 1, 2}},
      {"there and back", 1, {3, 0}, {1, 0, 2, 3}, 0, {1, 0, 2, 3}},
      {"over itself: no change", 2, {2}, {0, 1, 2, 3}, 2, {0, 1, 2, 3}},
      {"an unknown item: no change", 2, {7, -1}, {0, 1, 2, 3}, 2, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReorderGridState s = fourCards();
    s.startDrag(c.dragged);
    EXPECT_EQ(s.dragSize(), (GridVec{100, 50}));
    for (int h : c.hovers) s.updateTarget(h);
    EXPECT_EQ(s.order(), c.order);
    EXPECT_EQ(s.targetIndex(), c.target);
    EXPECT_EQ(s.droppedOrder(), c.dropped);
  }
}

TEST(ReorderGridOrder, TranslationsFollowThePrediction) {
  ReorderGridState s = fourCards();
  s.startDrag(0);
  EXPECT_EQ(s.targetOffset(), (GridVec{0, 0}));
  ASSERT_TRUE(s.updateTarget(3));  // order 1 2 3 0
  EXPECT_EQ(s.translations(), (std::vector<GridVec>{{100, 50}, {-100, 0}, {100, -50}, {-100, 0}}));
  EXPECT_EQ(s.targetOffset(), (GridVec{100, 50}));
  EXPECT_FALSE(s.updateTarget(0));  // already there
}

TEST(ReorderGridOrder, NoHoverWithoutADrag) {
  ReorderGridState s = fourCards();
  EXPECT_FALSE(s.updateTarget(1));
  EXPECT_EQ(s.droppedOrder(), (std::vector<int>{0, 1, 2, 3}));
  s.startDrag(9);
  EXPECT_EQ(s.dragIndex(), -1);
}

TEST(ReorderGridOrder, RemovalSlidesTheRestIn) {
  ReorderGridState s = fourCards();
  EXPECT_EQ(s.removeItem(1), (std::vector<int>{0, 2, 3}));
  // 2 moves up into the freed place, 3 under 0.
  EXPECT_EQ(s.translations()[2], (GridVec{100, -50}));
  EXPECT_EQ(s.translations()[3], (GridVec{-100, 0}));
  s.resetDrag();
  EXPECT_EQ(s.dragIndex(), -1);
  EXPECT_EQ(s.targetIndex(), -1);
  EXPECT_TRUE(s.translations().empty());
}

TEST(ReorderGridDrop, SpringSettles) {
  EXPECT_DOUBLE_EQ(DropSpring::value(0), 0);
  EXPECT_NEAR(DropSpring::velocity(0), 0, 1e-12);
  const int ms = DropSpring::durationMs();
  EXPECT_GT(ms, 300);
  EXPECT_LT(ms, 3000);
  EXPECT_LT(std::abs(DropSpring::velocity(ms / 1000.0)), 0.01);
  EXPECT_GE(std::abs(DropSpring::velocity((ms - 1) / 1000.0)), 0.01);
  EXPECT_GT(DropSpring::value(0.35), 1.0);  // it overshoots (damping ratio 0.5)
}

}  // namespace
}  // namespace tarvix::widgets
