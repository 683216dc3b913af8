// The theme helpers as case tables: darken's edges, the two text-scale rules
// at 0.8, 1.0 and 1.4, the fixed alphas, derived colours per theme, and line
// heights measured once per build.
#include "widgets/measure.hpp"
#include "widgets/theme.hpp"
#include "widgets/tests/gui_app.hpp"

#include <gtest/gtest.h>

#include <QtGui/QFontMetricsF>

#include <cmath>

namespace tarvix::widgets {
namespace {

float lightness(const QColor& c) { return c.toHsl().lightnessF(); }

TEST(ThemeColours, DarkenTable) {
  struct Case {
    const char* name;
    QColor in;
    double amount;
    QColor out;
  };
  const QColor blue(0x29, 0x79, 0xFF, 0x80);
  const Case cases[] = {
      {"below one: unchanged", blue, 0.5, blue},
      {"above a hundred: opaque black", blue, 150, QColor(0, 0, 0, 255)},
      {"lightness 0.05 by 10: black, alpha kept", QColor::fromHslF(0.6f, 0.5f, 0.05f, 0.5f), 10,
       QColor::fromHslF(0.6f, 0.5f, 0.0f, 0.5f).toRgb()},
      {"white by 10: grey of lightness 0.9", QColor(255, 255, 255), 10, QColor::fromHslF(0, 0, 0.9f).toRgb()},
      {"a hundred: black", QColor(200, 100, 50), 100, QColor(0, 0, 0)},
  };
  for (const Case& c : cases) {
    QColor got = darken(c.in, c.amount);
    EXPECT_EQ(got.rgba(), c.out.rgba()) << c.name << ": " << got.name(QColor::HexArgb).toStdString();
  }
  // The default amount is 10.
  QColor mid = QColor::fromHslF(0.3f, 0.6f, 0.5f);
  EXPECT_NEAR(lightness(darken(mid)), 0.4, 0.01);
}

TEST(ThemeColours, FixedAlphasReplaceTheColoursOwn) {
  const QColor c(10, 20, 30, 7);
  EXPECT_EQ(opacity80(c).alpha(), 204);
  EXPECT_EQ(opacity6(c).alpha(), 15);
  EXPECT_EQ(opacity38(c).alpha(), 97);
  EXPECT_EQ(opacity80(c).rgb(), c.rgb());
}

TEST(ThemeScale, TextScaleTable) {
  struct Case {
    double scale;
    double length;
    double up;
    double down;
  };
  const Case cases[] = {
      {0.8, 16, 14.4, 14.4}, {1.0, 16, 16, 16}, {1.4, 16, 19.2, 16}, {1.4, 160, 192, 160}, {0.8, 160, 144, 144},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(applyTextScale(c.length, c.scale), c.up) << c.scale << " " << c.length;
    EXPECT_DOUBLE_EQ(applyTextScaleDown(static_cast<int>(c.length), c.scale), c.down) << c.scale << " " << c.length;
  }
}

TEST(ThemeColours, DerivedColoursFollowTheThemeAndAreKeptPerHolder) {
  AppThemeHolder light;
  light.context.colorScheme.primaryContainer = QColor(100, 200, 50);
  // Towards black by 0.3 in a light theme.
  EXPECT_EQ(darken3PrimaryContainer(light), QColor(70, 140, 35));
  EXPECT_TRUE(light.colours.contains("darken3PrimaryContainer"));
  // Kept: a later scheme edit on the same holder does not move it.
  light.context.colorScheme.primaryContainer = QColor(0, 0, 0);
  EXPECT_EQ(darken3PrimaryContainer(light), QColor(70, 140, 35));

  AppThemeHolder dark;
  dark.context.colorScheme.dark = true;
  dark.context.colorScheme.secondary = QColor(0, 100, 200);  // no container: the secondary colour
  EXPECT_EQ(darken2SecondaryContainer(dark), QColor(51, 131, 211));
}

TEST(ThemeStyles, StyleCopies) {
  TextStyle none = materialTextTheme().bodyMedium;
  EXPECT_FALSE(withFadedColor(none).color.has_value());
  TextStyle red{none.font, QColor(255, 0, 0)};
  EXPECT_EQ(withFadedColor(red).color->alpha(), 204);
  EXPECT_EQ(mediumWeight(none).font.weight(), QFont::Medium);
  EXPECT_EQ(withMonoFont(none).font.family(), QStringLiteral("JetBrainsMono"));
  EXPECT_DOUBLE_EQ(log10Factor, 0.43429448190325176);
}

TEST(ThemeMeasure, CachedMeasureComputesOncePerCache) {
  std::map<std::string, std::optional<double>, std::less<>> values{{"none", std::nullopt}};
  int calls = 0;
  auto compute = [&] { return ++calls * 1.5; };
  EXPECT_DOUBLE_EQ(cachedMeasure<double>(values, "k", compute), 1.5);
  EXPECT_DOUBLE_EQ(cachedMeasure<double>(values, "k", compute), 1.5);
  EXPECT_EQ(calls, 1);
  // A key holding none is computed.
  EXPECT_DOUBLE_EQ(cachedMeasure<double>(values, "none", compute), 3.0);
}

TEST(ThemeMeasure, LineHeightsPerBuild) {
  testing::ensureGuiApp();
  AppThemeHolder holder;
  MeasureCache cache;
  rebuildThemeCaches(holder, cache, ThemeContext{}, 1.0);
  const double h = bodyMediumHeight(cache);
  EXPECT_DOUBLE_EQ(h, QFontMetricsF(materialTextTheme().bodyMedium.font).height());
  ASSERT_TRUE(cache.values.contains("bodyMediumHeight"));
  // A second ask reads the map: a planted value shows it was not measured again.
  cache.values["bodyMediumHeight"] = 99.0;
  EXPECT_DOUBLE_EQ(bodyMediumHeight(cache), 99.0);
  // A new scale is a new cache: measured again, and larger.
  rebuildThemeCaches(holder, cache, ThemeContext{}, 1.4);
  EXPECT_EQ(holder.textScale, 1.4);
  EXPECT_TRUE(cache.values.empty());
  EXPECT_GT(bodyMediumHeight(cache), h);
  for (auto f : {bodySmallHeight, labelSmallHeight, titleMediumHeight, titleSmallHeight}) EXPECT_GT(f(cache), 0);
  EXPECT_EQ(cache.values.size(), 5u);

  // Lines are capped by maxLines; the width is the widest line's.
  TextView two{.text = QStringLiteral("a\nbbbb\nc"), .style = materialTextTheme().bodyMedium, .maxLines = 2};
  QSizeF s = measureText(cache, two);
  QFontMetricsF m(scaledFont(cache, two.style));
  EXPECT_DOUBLE_EQ(s.height(), 2 * m.height());
  EXPECT_DOUBLE_EQ(s.width(), m.horizontalAdvance(QStringLiteral("bbbb")));
}

}  // namespace
}  // namespace tarvix::widgets
