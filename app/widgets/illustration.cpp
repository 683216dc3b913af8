/*
 * Supplies the data behind the empty-state pictures: a fixed table looked up by name, a geometric
 * star outline, and SVG text that is loaded once and recoloured per caller. The table and the path
 * and colour functions keep no mutable state. The text cache is shared by the whole process and
 * guarded by a mutex plus one once-flag per path, so it may be called from several threads.
 */
#include "widgets/illustration.hpp"

#include <QtCore/QFile>
#include <QtCore/QLineF>
#include <QtCore/QStringDecoder>
#include <QtGui/QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace tarvix::widgets {

namespace {

// The star's values follow the field order of StarShape: points, inner ratio, point rounding,
// valley rounding, rotation, squash. The trailing flag defaults to false, so only "log" has it
// set.
constexpr std::array kIllustrationKinds{
    IllustrationKind{"log", "assets/images/empty/log.svg", {5, 0.8, 0.7, 0.1, 0, 0.5}, true},
    IllustrationKind{"proxy", "assets/images/empty/proxy.svg", {12, 0.8, 0.5, 0.4, 0, 0.6}},
    IllustrationKind{"data", "assets/images/empty/data.svg", {3, 1.0, 0.3, 0.5, 0, 0.2}},
    IllustrationKind{"profile", "assets/images/empty/profile.svg", {8, 0.6, 1.0, 0, 0, 1.0}},
    IllustrationKind{"script", "assets/images/empty/script.svg", {3, 0.6, 0.6, 0.2, 0, 0.1}},
    IllustrationKind{"rule", "assets/images/empty/rule.svg", {7, 0.3, 0.9, 0.1, 0, 0}},
    IllustrationKind{"connection", "assets/images/empty/connection.svg", {4, 0.1, 1.0, 0, 45, 1.0}},
};

QPointF starToward(QPointF from, QPointF to, double distance) {
  const QLineF line(from, to);
  // Coinciding points have no direction; returning early avoids dividing by zero.
  if (line.length() <= 0) return from;
  return from + (to - from) * (distance / line.length());
}

}  // namespace

const IllustrationKind* illustrationKind(std::string_view name) {
  // The table has static storage, so the returned pointer stays valid for the life of the process.
  for (const auto& k : kIllustrationKinds)
    if (k.name == name) return &k;
  return nullptr;
}

QPainterPath starPath(const StarShape& star, const QRectF& box) {
  QPainterPath path;
  // Fewer than two points are raised to two, so there are at least four vertices and the modulo
  // below never divides by zero.
  const int points = std::max(star.points, 2);
  const double outer = std::min(box.width(), box.height()) / 2;
  if (outer <= 0) return path;
  const double inner = outer * std::clamp(star.innerRadiusRatio, 0.0, 1.0);
  const QPointF centre = box.center();
  std::vector<QPointF> vertices;
  for (int k = 0; k < 2 * points; ++k) {
    // The y axis points down, so -90 degrees is straight up and growing angles run clockwise. Five
    // points step by 36 degrees: a tip at -90, a valley at -54, a tip at -18.
    const double angle = (-90 + star.rotation + k * 180.0 / points) * std::numbers::pi / 180;
    const double r = k % 2 == 0 ? outer : inner;
    vertices.emplace_back(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
  }
  const auto n = vertices.size();
  for (std::size_t k = 0; k < n; ++k) {
    const QPointF& v = vertices[k];
    // Adding n before subtracting keeps the unsigned index from wrapping: for k = 0 it gives n -
    // 1, the last vertex.
    const QPointF& prev = vertices[(k + n - 1) % n];
    const QPointF& next = vertices[(k + 1) % n];
    const double rounding = std::clamp(k % 2 == 0 ? star.pointRounding : star.valleyRounding, 0.0, 1.0);
    // At most half of the shorter edge is cut, so the cuts from the two ends of an edge can meet
    // but not cross.
    const double cut = rounding * 0.5 * std::min(QLineF(v, prev).length(), QLineF(v, next).length());
    const QPointF a = starToward(v, prev, cut), b = starToward(v, next, cut);
    if (k == 0)
      path.moveTo(a);
    else
      path.lineTo(a);
    // The vertex is the control point of the curve. With a cut of 0, a and b both equal v and the
    // corner stays sharp.
    path.quadTo(v, b);
  }
  path.closeSubpath();
  // Squash: centred by its bounds, part of the way from the regular star
  // to one whose bounds fill the box.
  const QRectF bounds = path.boundingRect();
  const double squash = std::clamp(star.squash, 0.0, 1.0);
  if (squash > 0 && bounds.width() > 0 && bounds.height() > 0) {
    // For a box 200 wide, bounds 160 wide and squash 0.5: 1 + (1.25 - 1) * 0.5 = 1.125, so the
    // star becomes 180 wide, halfway to the box.
    const double sx = 1 + (box.width() / bounds.width() - 1) * squash;
    const double sy = 1 + (box.height() / bounds.height() - 1) * squash;
    QTransform t;
    // The call made last acts on the points first: the bounds' centre moves to the origin, the
    // scale applies, then the result moves to the box's centre.
    t.translate(centre.x(), centre.y());
    t.scale(sx, sy);
    t.translate(-bounds.center().x(), -bounds.center().y());
    path = t.map(path);
  }
  return path;
}

QString themeHex(const QColor& colour) {
  const auto argb = colour.rgba();
  // Padding to eight digits keeps the alpha in the first two even when it is small: 0x00123456
  // prints as "123456", is padded to "00123456" and is cut to "123456".
  return QStringLiteral("#") + QString::number(argb, 16).rightJustified(8, QLatin1Char('0')).mid(2);
}

QString recolourSvg(QString text, const IllustrationColours& colours) {
  text.replace(QStringLiteral("#E8DEF8"), themeHex(colours.secondaryContainer));
  text.replace(QStringLiteral("#6750A4"), themeHex(colours.primary));
  text.replace(QStringLiteral("#FDF7FF"), themeHex(colours.surface));
  text.replace(QStringLiteral("#C4C7C5"), themeHex(colours.outlineVariant));
  return text;
}

AssetTexts& AssetTexts::instance() {
  static AssetTexts texts;
  return texts;
}

std::optional<QString> AssetTexts::text(const QString& path) {
  Entry* entry;
  {
    // The lock covers only the lookup. It must be released before call_once, whose body locks mu_
    // again, and a slow read then does not hold up other paths.
    std::lock_guard lock(mu_);
    entry = &entries_[path];  // map nodes stay put
  }
  // A failed load also completes the once-flag, so a missing or undecodable asset stays without
  // text and is not tried again.
  std::call_once(entry->once, [&] {
    QFile file(QStringLiteral(":/tarvix/widgets/") + path);
    {
      std::lock_guard lock(mu_);
      // Counted before the checks below, so a failed path also shows 1; locked because loads()
      // reads the counter under mu_.
      ++entry->loads;
    }
    if (path.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly)) return;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder runs when its result is converted to QString, so hasError() has to be asked
    // after this line. Stateless makes a sequence cut off at the end an error too.
    QString decoded = utf8(file.readAll());
    if (!utf8.hasError()) entry->text = std::move(decoded);
  });
  // Read without the lock: the text is written only inside call_once, which finishes before any
  // caller gets here.
  return entry->text;
}

int AssetTexts::loads(const QString& path) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  return it == entries_.end() ? 0 : it->second.loads;
}

}  // namespace tarvix::widgets
