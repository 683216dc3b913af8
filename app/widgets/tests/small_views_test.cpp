// The toast card's colours by theme and type, the pre-release ribbon and
// the muted text colour.
#include "widgets/theme.hpp"
#include "widgets/toast.hpp"
#include "widgets/window_frame.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

// HexArgb puts the alpha first, so "#f7ffffff" is white at alpha 0xf7, or 247 of 255. The expected
// strings below all read this way.
std::string rgba(const QColor& c) { return c.name(QColor::HexArgb).toStdString(); }

// The error flag alone picks the accent, and the theme alone picks the shadow. The border is the
// accent with a lower alpha, 0x33 in light and 0x59 in dark; the background depends on both in the
// dark theme only.
TEST(PanelToastColours, ByThemeAndType) {
  struct Case {
    bool dark;
    bool error;
    const char *accent, *background, *border, *shadow;
  };
  const Case cases[] = {
      // Light success: white with a pale green border.
      {false, false, "#ff22c55e", "#f7ffffff", "#3322c55e", "#14000000"},
      {false, true, "#ffef4444", "#f7ffffff", "#33ef4444", "#14000000"},
      {true, false, "#ff22c55e", "#f50f2d1a", "#5922c55e", "#66000000"},
      // Dark error: dark red with a red border.
      {true, true, "#ffef4444", "#f52d1515", "#59ef4444", "#66000000"},
  };
  for (const Case& c : cases) {
    const PanelToastColours got = panelToastColours(c.dark, c.error);
    EXPECT_EQ(rgba(got.accent), c.accent) << c.dark << c.error;
    EXPECT_EQ(rgba(got.background), c.background) << c.dark << c.error;
    EXPECT_EQ(rgba(got.border), c.border) << c.dark << c.error;
    EXPECT_EQ(rgba(got.shadow), c.shadow) << c.dark << c.error;
  }
}

TEST(PreReleaseRibbon, AtTheTopEnd) {
  const CornerBanner ltr = preReleaseBanner(720);
  EXPECT_EQ(ltr.originX, 720);
  EXPECT_EQ(ltr.rotation, 45);
  // The ribbon is centred on the origin horizontally, from -40 to 40, and spans 28 to 40
  // vertically.
  EXPECT_EQ(ltr.ribbon, QRectF(-40, 28, 80, 12));
  EXPECT_EQ(rgba(ltr.colour), "#a0b71c1c");
  EXPECT_EQ(rgba(ltr.shadow), "#7f000000");
  EXPECT_DOUBLE_EQ(ltr.fontSize, 10.2);
  // Right to left mirrors the banner: the origin moves from the right edge at 720 to 0 and the
  // rotation changes sign.
  const CornerBanner rtl = preReleaseBanner(720, true);
  EXPECT_EQ(rtl.originX, 0);
  EXPECT_EQ(rtl.rotation, -45);
}

TEST(MutedColor, SixtyPercentOrUnchanged) {
  TextStyle coloured{QFont(), QColor(10, 20, 30)};
  // 60 percent of 255 is 153, or 0x99, and 10, 20, 30 are 0a, 14, 1e.
  EXPECT_EQ(rgba(*withMutedColor(coloured).color), "#990a141e");
  TextStyle bare{QFont(QStringLiteral("Serif"), 12), std::nullopt};
  // A style without a colour must stay without one, rather than gain a faded default.
  const TextStyle same = withMutedColor(bare);
  EXPECT_FALSE(same.color.has_value());
  EXPECT_EQ(same.font, bare.font);
}

}  // namespace
}  // namespace tarvix::widgets
