// Measured text sizes that card and list layouts need before their views
// exist: a cache of line heights per text-scale build.
#pragma once

#include "widgets/theme.hpp"

#include <QtCore/QSizeF>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::widgets {

struct MeasureCache {
  double textScaler = 1.0;  // linear: font sizes times this
  ThemeContext context;
  // Looked up by string_view: a hit makes no key string.
  std::map<std::string, std::optional<double>, std::less<>> values;
};

// The stored value under key, computed and stored when absent or none.
template <class V, class F>
V cachedMeasure(std::map<std::string, std::optional<V>, std::less<>>& map, std::string_view key, F&& compute) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), std::nullopt).first;
  if (!it->second) it->second = compute();
  return *it->second;
}

struct TextView {
  QString text;
  TextStyle style;
  std::optional<Qt::LayoutDirection> direction;  // left to right when none
  std::optional<int> maxLines;
};

// The font a style has under the cache's scaler (what a view shows).
QFont scaledFont(const MeasureCache& cache, const TextStyle& style);
// The text laid out at unlimited width: the widest line by the line count
// (at most maxLines lines).
QSizeF measureText(const MeasureCache& cache, const TextView& view);

// The height of "X" in one style of the cache's theme, measured once per
// cache.
double bodyMediumHeight(MeasureCache& cache);
double bodySmallHeight(MeasureCache& cache);
double labelSmallHeight(MeasureCache& cache);
double titleMediumHeight(MeasureCache& cache);
double titleSmallHeight(MeasureCache& cache);

// A new theme or text scale: both holders replaced as a whole.
void rebuildThemeCaches(AppThemeHolder& holder, MeasureCache& cache, ThemeContext context, double textScale);

}  // namespace tarvix::widgets
