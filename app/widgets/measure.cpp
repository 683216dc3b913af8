/*
 * Measures text from font metrics, without wrapping, and keeps line heights of the theme's text
 * styles in a MeasureCache. The cache supplies both the theme context and the text scale, so a
 * change of either goes through rebuildThemeCaches, which drops the stored values.
 */
#include "widgets/measure.hpp"

#include <QtCore/QStringList>
#include <QtGui/QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace tarvix::widgets {

namespace {

// Only key tells the stored heights apart here, so one key must always go with one style.
double lineHeight(MeasureCache& cache, const char* key, const TextStyle& style) {
  return cachedMeasure<double>(cache.values, key, [&] {
    return measureText(cache, TextView{.text = QStringLiteral("X"), .style = style}).height();
  });
}

}  // namespace

QFont scaledFont(const MeasureCache& cache, const TextStyle& style) {
  QFont f = style.font;
  // pixelSize() is -1 for a font sized in points. 14 px at scale 1.3 gives 18.2, set as 18; Qt
  // takes no pixel size below 1.
  if (f.pixelSize() > 0) {
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pixelSize() * cache.textScaler))));
  } else {
    f.setPointSizeF(f.pointSizeF() * cache.textScaler);
  }
  return f;
}

QSizeF measureText(const MeasureCache& cache, const TextView& view) {
  QFontMetricsF metrics(scaledFont(cache, view.style));
  QStringList lines = view.text.split(QLatin1Char('\n'));
  // Empty text still counts as one line, since split returns one empty piece; an unset or zero
  // maxLines sets no limit.
  if (view.maxLines && *view.maxLines > 0 && lines.size() > *view.maxLines) lines.resize(*view.maxLines);
  // The direction only orders the glyphs: at unlimited width it moves no
  // size.
  double width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  return {width, metrics.height() * static_cast<double>(lines.size())};
}

double bodyMediumHeight(MeasureCache& c) { return lineHeight(c, "bodyMediumHeight", textThemeOf(c.context).bodyMedium); }
double bodySmallHeight(MeasureCache& c) { return lineHeight(c, "bodySmallHeight", textThemeOf(c.context).bodySmall); }
double labelSmallHeight(MeasureCache& c) { return lineHeight(c, "labelSmallHeight", textThemeOf(c.context).labelSmall); }
double titleMediumHeight(MeasureCache& c) {
  return lineHeight(c, "titleMediumHeight", textThemeOf(c.context).titleMedium);
}
double titleSmallHeight(MeasureCache& c) { return lineHeight(c, "titleSmallHeight", textThemeOf(c.context).titleSmall); }

void rebuildThemeCaches(AppThemeHolder& holder, MeasureCache& cache, ThemeContext context, double textScale) {
  // context is copied here and moved from below, so this assignment must come first.
  cache = MeasureCache{.textScaler = textScale, .context = context, .values = {}};
  holder = AppThemeHolder{.context = std::move(context), .colours = {}, .textScale = textScale};
}

}  // namespace tarvix::widgets
