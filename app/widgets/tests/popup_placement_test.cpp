// The anchored popup's corner at each edge of an 800 x 600 area.
#include "widgets/popup_placement.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

struct PlacementCase {
  const char* name;
  QPointF anchor;
  QSizeF content;
  QPointF expected;
};

TEST(PopupPlacement, KeepsClearOfEachEdge) {
  const QSizeF area(800, 600);
  const QSizeF menu(200, 100);
  const PlacementCase cases[] = {
      // Right edge 48 right of the anchor, top 8 above it.
      {"open space", {400, 300}, menu, {248, 292}},
      {"right edge: 16 clear", {790, 300}, menu, {584, 292}},
      {"bottom edge: 16 clear", {400, 590}, menu, {248, 484}},
      {"bottom-right corner", {800, 600}, menu, {584, 484}},
      {"left edge: never left of 0", {10, 300}, menu, {0, 292}},
      {"top edge: never above 0", {400, 2}, menu, {248, 0}},
      {"exactly the area less 16 wide", {400, 300}, {784, 100}, {0, 292}},
      {"wider than the area less 16: pinned to 0", {700, 300}, {790, 100}, {0, 292}},
      {"taller than the area less 16: pinned to 0", {400, 300}, menu + QSizeF(0, 560), {248, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placePopup(c.anchor, c.content, area), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarvix::widgets
