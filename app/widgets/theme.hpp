// Theme colours and text styles that many views share, and the two
// text-scale rules for paddings and sizes. Plain C++ over QtGui's colour and
// font types, so layouts and tests reach them without a QML engine.
#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>

#include <map>
#include <optional>
#include <string>

namespace tarvix::widgets {

// 1 / ln 10: base-10 logarithms in the charts are ln(x) * log10Factor.
inline const double log10Factor = 1.0 / 2.302585092994045684;

struct TextStyle {
  QFont font;
  std::optional<QColor> color;
};

// The five styles the layouts measure, Material 3 sizes (device-independent
// pixels) at text scale 1.
struct TextTheme {
  TextStyle bodyMedium;
  TextStyle bodySmall;
  TextStyle labelSmall;
  TextStyle titleMedium;
  TextStyle titleSmall;
};
TextTheme materialTextTheme();

struct ColorScheme {
  bool dark = false;
  QColor primary{0x29, 0x79, 0xFF};
  QColor secondary{0x58, 0x5E, 0x71};
  // Absent when the scheme has none; the derived colours then fall back to
  // primary and secondary.
  std::optional<QColor> primaryContainer;
  std::optional<QColor> secondaryContainer;

  bool operator==(const ColorScheme&) const = default;
};

// What a view's context gives the helpers: its theme.
struct ThemeContext {
  ColorScheme colorScheme;
  TextTheme textTheme = materialTextTheme();
};
inline const ColorScheme& colorSchemeOf(const ThemeContext& c) { return c.colorScheme; }
inline const TextTheme& textThemeOf(const ThemeContext& c) { return c.textTheme; }

// Derived theme colours, replaced as a whole on every theme or scale build,
// so nothing cached outlives the theme it came from.
struct AppThemeHolder {
  ThemeContext context;
  std::map<std::string, QColor> colours;
  double textScale = 1.0;  // 0.8 to 1.4, or the system's factor
};

QColor darken3PrimaryContainer(AppThemeHolder& holder);
QColor darken2SecondaryContainer(AppThemeHolder& holder);

// length * ((s - 1) * 0.5 + 1): follows the text both ways.
double applyTextScale(double length, double textScale);
// The same factor capped at 1: a padding that never grows with large text.
double applyTextScaleDown(int length, double textScale);

// Lightness lowered by amount/100 in HSL, alpha kept; below 1 the colour
// unchanged, above 100 opaque black.
QColor darken(const QColor& colour, double amount = 10);
// Fixed alphas replacing the colour's own.
QColor opacity80(const QColor& colour);  // 204
QColor opacity6(const QColor& colour);   // 15
QColor opacity38(const QColor& colour);  // 97

TextStyle withFadedColor(TextStyle style);
// The colour at alpha 153 (60 %); a style without a colour stays as it is.
QColor mutedColor(const QColor& colour);
TextStyle withMutedColor(TextStyle style);
TextStyle mediumWeight(TextStyle style);
TextStyle withMonoFont(TextStyle style);

}  // namespace tarvix::widgets
