// The card colour table: the six backgrounds and the borders in both themes,
// and the wider border of a card under the pointer.
#include "widgets/card_style.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

// The three colours differ, so a mix-up between them shows in the foreground or border checks.
const QColor kPrimary(0x29, 0x79, 0xff);
const QColor kOnSecondaryContainer(0x10, 0x20, 0x30);
const QColor kOnSurfaceVariant(0x44, 0x47, 0x4e);

// An opaque colour with its alpha given as a share: 0.4 reads back as 102 of 255.
QColor rgba(int r, int g, int b, double a) {
  QColor c(r, g, b);
  c.setAlphaF(float(a));
  return c;
}

// One row of the table: four inputs, then the expected look. The shadow has no field because it is
// expected to follow the theme alone.
struct CardCase {
  bool dark;
  CommonCardType type;
  bool selected;
  bool interacting;
  QColor background;
  QColor foreground;
  QColor border;
  double borderWidth;
};

TEST(CardStyle, ColoursByTypeSelectionAndTheme) {
  using enum CommonCardType;
  // Unselected, the type sets the background's alpha: 0.4 plain and 0.5 filled in light, 0.2 and
  // 0.3 in dark. Selected, both types share the primary colour at 0.2 in light and 0.4 in dark.
  const CardCase cases[] = {
      {false, plain, false, false, rgba(255, 255, 255, 0.4), kOnSurfaceVariant, QColor(Qt::white), 1},
      {false, filled, false, false, rgba(255, 255, 255, 0.5), kOnSurfaceVariant, QColor(Qt::white), 1},
      {false, plain, true, false, rgba(0x29, 0x79, 0xff, 0.2), kOnSecondaryContainer, kPrimary, 1},
      {false, filled, true, false, rgba(0x29, 0x79, 0xff, 0.2), kOnSecondaryContainer, kPrimary, 1},
      {true, plain, false, false, rgba(0, 0, 0, 0.2), kOnSurfaceVariant, rgba(255, 255, 255, 0.15), 1},
      {true, filled, false, false, rgba(0, 0, 0, 0.3), kOnSurfaceVariant, rgba(255, 255, 255, 0.15), 1},
      {true, plain, true, false, rgba(0x29, 0x79, 0xff, 0.4), kOnSecondaryContainer, kPrimary, 1},
      {true, filled, true, false, rgba(0x29, 0x79, 0xff, 0.4), kOnSecondaryContainer, kPrimary, 1},
      // Under the pointer only the border changes.
      {false, filled, false, true, rgba(255, 255, 255, 0.5), kOnSurfaceVariant, rgba(0x29, 0x79, 0xff, 0.6), 1.2},
      {true, plain, true, true, rgba(0x29, 0x79, 0xff, 0.4), kOnSecondaryContainer, rgba(0x29, 0x79, 0xff, 0.8), 1.2},
  };
  for (const auto& c : cases) {
    const auto got = commonCardColours({kPrimary, kOnSecondaryContainer, kOnSurfaceVariant, c.dark}, c.type,
                                       c.selected, c.interacting);
    // All rows fail at the same lines, so this text names the row, for example "light filled
    // hovered".
    const auto where = ::testing::Message() << (c.dark ? "dark " : "light ") << (c.type == filled ? "filled" : "plain")
                                            << (c.selected ? " selected" : "") << (c.interacting ? " hovered" : "");
    // Compared as packed 8-bit values; `QColor`'s own equality also looks at the colour spec and
    // finer component values, which would tell apart colours that look the same.
    EXPECT_EQ(got.background.rgba(), c.background.rgba()) << where;
    EXPECT_EQ(got.foreground.rgba(), c.foreground.rgba()) << where;
    EXPECT_EQ(got.border.rgba(), c.border.rgba()) << where;
    EXPECT_DOUBLE_EQ(got.borderWidth, c.borderWidth) << where;
    // Black at 0.25 in dark and 0.08 in light, whatever the type, selection or pointer.
    EXPECT_EQ(got.shadow.rgba(), rgba(0, 0, 0, c.dark ? 0.25 : 0.08).rgba()) << where;
  }
}

}  // namespace
}  // namespace tarvix::widgets
