// The empty-state illustrations: the seven kinds with their star backdrops,
// the recolouring of their SVG text to the theme, the star outline and the
// asset texts (read once per path for the life of the process).
#pragma once

#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QPainterPath>

#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace tarvix::widgets {

// A rounded star in a box.
struct StarShape {
  int points = 5;
  double innerRadiusRatio = 0.4;
  double pointRounding = 0;
  double valleyRounding = 0;
  double rotation = 0;  // degrees, clockwise
  double squash = 0;    // 0 keeps it regular, 1 stretches it to the box
};

struct IllustrationKind {
  std::string_view name;
  std::string_view asset;
  StarShape backdrop;
  bool primaryContainerFill = false;  // else the secondary container
};

// log, proxy, data, profile, script, rule, connection; null for others.
const IllustrationKind* illustrationKind(std::string_view name);

inline constexpr double kIllustrationSize = 200;

// The star's outline in box: vertices alternate between the outer radius
// (half the box's shorter side) and innerRadiusRatio of it, the first point
// straight up (turned by rotation); each corner is cut by its rounding
// (0 sharp, 1 half of the shorter adjacent edge) and bridged by a curve.
QPainterPath starPath(const StarShape& star, const QRectF& box);

struct IllustrationColours {
  QColor secondaryContainer;
  QColor primary;
  QColor surface;
  QColor outlineVariant;
};

// "#" and the colour's ARGB in lower-case hex without its alpha: "#rrggbb".
QString themeHex(const QColor& colour);

// The assets' four fixed colours replaced, in this order: "#E8DEF8",
// "#6750A4", "#FDF7FF", "#C4C7C5" (case-sensitive; the replacements are
// lower case, so one never feeds the next).
QString recolourSvg(QString text, const IllustrationColours& colours);

// The assets' texts by path ("assets/images/empty/log.svg"), loaded from the
// module's resources once per path; concurrent callers share that load.
class AssetTexts {
 public:
  static AssetTexts& instance();
  // None when the asset does not exist or is not UTF-8.
  std::optional<QString> text(const QString& path);
  // How often the path was read from its resource (1 after any use).
  int loads(const QString& path) const;

 private:
  struct Entry {
    std::once_flag once;
    std::optional<QString> text;
    int loads = 0;
  };
  mutable std::mutex mu_;
  std::map<QString, Entry> entries_;
};

}  // namespace tarvix::widgets
