/*
 * Checks where the reporter places a child for a given factor, when it reports a new child size,
 * and the clip of a side sheet. The placement cases each use a fresh reporter; the report test
 * keeps one, because each expectation there depends on the calls before it.
 */
#include "widgets/aligned_box.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

// The expected x is the box's width less factor times the natural width: 800 - 0.5 * 360 = 620.
TEST(AlignedSizeReporter, SlidesTheChildInFromTheRightEdge) {
  struct Case {
    BoxSize box, natural;
    double factor;
    double x;
    BoxSize child;
  } cases[] = {
      {{800, 600}, {360, 600}, 0, 800, {360, 600}},     // just outside
      {{800, 600}, {360, 600}, 1, 440, {360, 600}},     // right edge on the box's
      {{800, 600}, {360, 600}, 0.5, 620, {360, 600}},   // half in
      {{800, 600}, {360, 900}, 1, 440, {360, 600}},     // height limited to the box's
      {{300, 600}, {360, 100}, 1, -60, {360, 100}},     // natural width even when wider
      {{800, 600}, {0, 0}, 1, 800, {0, 0}},
  };
  for (const auto& c : cases) {
    AlignedSizeReporter box;
    const auto placed = box.layout(c.box, c.natural, c.factor);
    EXPECT_DOUBLE_EQ(placed.x, c.x) << c.factor;
    EXPECT_DOUBLE_EQ(placed.y, 0);
    EXPECT_EQ(placed.child, c.child);
  }
}

TEST(AlignedSizeReporter, ReportsOncePerChange) {
  AlignedSizeReporter box;
  EXPECT_EQ(box.lastReported(), (BoxSize{0, 0}));
  EXPECT_EQ(box.layout({800, 600}, {360, 600}, 0).reported, (BoxSize{360, 600}));
  // Only the factor moves: no new report.
  for (double f : {0.1, 0.5, 1.0}) EXPECT_FALSE(box.layout({800, 600}, {360, 600}, f).reported);
  EXPECT_EQ(box.layout({800, 500}, {360, 600}, 1).reported, (BoxSize{360, 500}));
  // The natural height grows, but the box limits it to 500 as before, so the child's size has not
  // changed.
  EXPECT_FALSE(box.layout({800, 500}, {360, 700}, 1).reported);
  EXPECT_EQ(box.lastReported(), (BoxSize{360, 500}));
}

TEST(AlignedSizeReporter, SideSheetClipLeavesTheSheetOut) {
  EXPECT_EQ(sideSheetClip({360, 600}), (Insets{0, 0, 360, 0}));
  EXPECT_EQ(sideSheetClip({0, 0}), Insets{});
}

}  // namespace
}  // namespace tarvix::widgets
