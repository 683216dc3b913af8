/*
 * Turns a colour scheme and a text scale into the colours, styles and lengths the views use. The
 * two container colours are blended from the scheme on first request and then kept in the holder's
 * map, so a changed scheme needs an emptied map before its colours show. The remaining functions
 * keep no state: they take a colour, style or length and return a new value.
 */
#include "widgets/theme.hpp"

#include <algorithm>

namespace tarvix::widgets {

namespace {

// No colour is set, so withFadedColor and withMutedColor leave such a style unchanged until one is
// given.
TextStyle style(int pixelSize, QFont::Weight weight = QFont::Normal) {
  QFont f;
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return {f, std::nullopt};
}

// Half of the scale's distance from 1 is kept: 1.4 gives 1.2 and 0.8 gives 0.9.
double textScaleFactor(double s) { return (s - 1) * 0.5 + 1; }

// Alpha is mixed as well, so a translucent source also moves towards an opaque target's alpha.
QColor lerp(const QColor& a, const QColor& b, double t) {
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return QColor::fromRgbF(static_cast<float>(mix(a.redF(), b.redF())), static_cast<float>(mix(a.greenF(), b.greenF())),
                          static_cast<float>(mix(a.blueF(), b.blueF())), static_cast<float>(mix(a.alphaF(), b.alphaF())));
}

// Towards black in a light theme, towards white in a dark one; computed once
// per holder.
QColor derived(AppThemeHolder& holder, const std::string& key, const QColor& source, double fraction) {
  // A hit is returned without looking at source or fraction, so each derived colour needs a key of
  // its own.
  auto it = holder.colours.find(key);
  if (it != holder.colours.end()) return it->second;
  QColor target = holder.context.colorScheme.dark ? QColor(Qt::white) : QColor(Qt::black);
  return holder.colours.emplace(key, lerp(source, target, fraction)).first->second;
}

QColor withAlpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

}  // namespace

TextTheme materialTextTheme() {
  // Designated initialisers have to follow the field order of TextTheme.
  return {.bodyMedium = style(14),
          .bodySmall = style(12),
          .labelSmall = style(11, QFont::Medium),
          .titleMedium = style(16, QFont::Medium),
          .titleSmall = style(14, QFont::Medium)};
}

QColor darken3PrimaryContainer(AppThemeHolder& holder) {
  const ColorScheme& s = holder.context.colorScheme;
  return derived(holder, "darken3PrimaryContainer", s.primaryContainer.value_or(s.primary), 0.3);
}

QColor darken2SecondaryContainer(AppThemeHolder& holder) {
  const ColorScheme& s = holder.context.colorScheme;
  return derived(holder, "darken2SecondaryContainer", s.secondaryContainer.value_or(s.secondary), 0.2);
}

double applyTextScale(double length, double textScale) { return length * textScaleFactor(textScale); }

double applyTextScaleDown(int length, double textScale) {
  // A length of 16 stays 16 at scale 1.4 and shrinks to 14.4 at 0.8.
  return length * std::min(1.0, textScaleFactor(textScale));
}

QColor darken(const QColor& colour, double amount) {
  if (amount < 1) return colour;
  if (amount > 100) return QColor(Qt::black);
  float h = 0, s = 0, l = 0, a = 0;
  colour.toHsl().getHslF(&h, &s, &l, &a);
  h = std::max(h, 0.0f);  // greys report hue -1
  // Dark colours stop at black: lightness 0.05 less 0.10 would be negative, outside the range
  // fromHslF takes.
  float lower = std::clamp(static_cast<float>(l - amount / 100), 0.0f, 1.0f);
  return QColor::fromHslF(h, s, lower, a).toRgb();
}

QColor opacity80(const QColor& colour) { return withAlpha(colour, 204); }
QColor opacity6(const QColor& colour) { return withAlpha(colour, 15); }
QColor opacity38(const QColor& colour) { return withAlpha(colour, 97); }

TextStyle withFadedColor(TextStyle style) {
  if (style.color) style.color = withAlpha(*style.color, 204);
  return style;
}

QColor mutedColor(const QColor& colour) { return withAlpha(colour, 153); }

TextStyle withMutedColor(TextStyle style) {
  if (style.color) style.color = mutedColor(*style.color);
  return style;
}

TextStyle mediumWeight(TextStyle style) {
  style.font.setWeight(QFont::Medium);  // 500
  return style;
}

TextStyle withMonoFont(TextStyle style) {
  style.font.setFamily(QStringLiteral("JetBrainsMono"));
  return style;
}

}  // namespace tarvix::widgets
