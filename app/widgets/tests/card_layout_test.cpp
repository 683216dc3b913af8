// The header paddings and sizes under the text scale, when a text counts as
// cut, and the selected badge's colour.
#include "widgets/card_layout.hpp"
#include "widgets/card_style.hpp"

#include "state/layout.hpp"
#include "widgets/tests/gui_app.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

TEST(CardLayout, HeaderPaddingUnderTheTextScale) {
  struct Case {
    double scale;
    std::optional<Insets> given;
    bool actions;
    Insets want;
  } const cases[] = {
      {1, std::nullopt, false, {16, 16, 16, 16}},
      {1, std::nullopt, true, {16, 8, 16, 8}},
      // Scaled down only: large text keeps 16, small text shrinks it.
      {1.4, std::nullopt, false, {16, 16, 16, 16}},
      {0.8, std::nullopt, true, {14.4, 7.2, 14.4, 7.2}},
      {1, Insets{4, 20, 4, 2}, true, {4, 12, 4, 0}},
  };
  for (const auto& c : cases) {
    const Insets got = infoHeaderPadding(c.scale, c.given, c.actions);
    EXPECT_NEAR(got.left, c.want.left, 1e-9) << c.scale;
    EXPECT_NEAR(got.top, c.want.top, 1e-9) << c.scale;
    EXPECT_NEAR(got.right, c.want.right, 1e-9) << c.scale;
    EXPECT_NEAR(got.bottom, c.want.bottom, 1e-9) << c.scale;
  }
  EXPECT_EQ(cardHeaderPadding(1.2), (Insets{16, 16, 16, 0}));
  EXPECT_NEAR(cardHeaderPadding(0.8).left, 14.4, 1e-9);
  // The action row grows with the text both ways.
  EXPECT_NEAR(infoHeaderActionsHeight(20, 1.4), 20 + 32 * 1.2, 1e-9);
  EXPECT_NEAR(infoHeaderActionsHeight(20, 0.8), 20 + 32 * 0.9, 1e-9);
  EXPECT_EQ(selectableItemMinHeight(20), 52);
}

TEST(CardLayout, TextIsCutOnlyWhenWider) {
  testing::ensureGuiApp();
  QFont font;
  font.setPixelSize(14);
  const double word = measuredTextWidth(QStringLiteral("Profiles"), font, 1);
  ASSERT_GT(word, 0);
  EXPECT_FALSE(textIsCut(word, word));
  EXPECT_TRUE(textIsCut(word, word - 1));
  // Only the first maxLines lines are measured.
  const QString two = QStringLiteral("Profiles\nA much longer second line of text");
  EXPECT_DOUBLE_EQ(measuredTextWidth(two, font, 1), word);
  EXPECT_GT(measuredTextWidth(two, font, std::nullopt), word);
}

TEST(CardLayout, BadgeIsThePrimaryOfTheOtherBrightness) {
  const QColor primary(0x29, 0x79, 0xff);
  for (bool dark : {false, true}) {
    const auto other = state::colorSchemeFromSeed(
        state::seedColorOf(std::int64_t(primary.rgba())), dark ? foundation::Brightness::light : foundation::Brightness::dark,
        foundation::DynamicSchemeVariant::tonalSpot);
    EXPECT_EQ(selectedBadgeColour(primary, dark).rgba(), QRgb(other.primary)) << dark;
  }
  // Light on a light page, dark on a dark one.
  EXPECT_GT(selectedBadgeColour(primary, false).lightness(), selectedBadgeColour(primary, true).lightness());
}

}  // namespace
}  // namespace tarvix::widgets
