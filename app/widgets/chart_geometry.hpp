// The maths of the hand-drawn traffic charts and the loading star: which
// ring segments are shown during a change and where their arcs go, the
// line chart's normalised points, their morph and the paths drawn from
// them, and the rounded star's outline. No toolkit types: the QML side
// (chart_qml.hpp) turns the results into Shapes paths.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarvix::widgets::chart {

// A colour as 0xAARRGGBB, passed through untouched.
using Argb = std::uint32_t;

struct RingSegment {
  double value = 0;
  Argb colour = 0;
  bool operator==(const RingSegment&) const = default;
};
// Lists are compared by identity: a caller makes a new list on every change.
using RingSegments = std::shared_ptr<const std::vector<RingSegment>>;

// log10(v) + 1 from 0.1 up, 0 below: the scale the ring's sizes move on.
double ringLevel(double value);

// The segments shown at `progress` of the change from `previous` to
// `segments`: with equal lengths each value moves geometrically to the new
// value + 1 (1 under 0.1); otherwise the new list as it is.
std::vector<RingSegment> displayedRingSegments(const std::vector<RingSegment>& previous,
                                               const std::vector<RingSegment>& segments, double progress);

struct RingArc {
  double startAngle = 0;  // radians, clockwise from three o'clock (screen y down)
  double sweep = 0;
  Argb colour = 0;
};

struct RingLayout {
  double centreX = 0, centreY = 0;
  double strokeWidth = 0;
  double arcRadius = 0;  // through the middle of the stroke
  double gap = 0;        // one round cap's angle plus 20 %
  std::vector<RingArc> arcs;  // empty: nothing is drawn
};

// Where the shown segments' arcs go on a w x h canvas.
RingLayout ringLayout(const std::vector<RingSegment>& shown, double w, double h, double textScale);

// The ring's painter, made anew on every frame: repaint when `progress`
// differs or either list is another object. The shown segments are
// computed once per progress value.
class TrafficChartPainter {
 public:
  TrafficChartPainter(RingSegments previousSegments, RingSegments segments, double progress);
  bool shouldRepaint(const TrafficChartPainter& old) const;
  const std::vector<RingSegment>& displayedSegments() const;
  RingLayout layout(double w, double h, double textScale) const;
  double progress() const { return progress_; }

 private:
  RingSegments previous_, segments_;
  double progress_;
  mutable std::optional<std::vector<RingSegment>> cache_;
  mutable double cachedFor_ = -1;
};

struct ChartPoint {
  double x = 0, y = 0;
  bool operator==(const ChartPoint&) const = default;
};
using ChartPoints = std::vector<ChartPoint>;

// Into the unit square by the points' own ranges; a coordinate whose
// values are all equal comes out 0.
ChartPoints normalizeChartPoints(const ChartPoints& points);

// Point j of `current` moved from point j of `previous` by `progress`;
// points `previous` lacks are the current ones, its surplus is ignored.
ChartPoints interpolateChartPoints(const ChartPoints& previous, const ChartPoints& current, double progress);

struct PathOp {
  enum Kind : std::uint8_t { moveTo, quadTo, lineTo, close };
  Kind kind = moveTo;
  ChartPoint control;  // quadTo only
  ChartPoint to;
  bool operator==(const PathOp&) const = default;
};
using Path = std::vector<PathOp>;

// The smooth line through unit-square points on a w x h canvas: y uses the
// top 70 %, each inner point the control of a quadratic curve ending half
// way to the next one, a straight end. Empty points, empty path.
Path linePath(const ChartPoints& normalized, double w, double h);
// The line closed along the canvas's bottom, 4 below it.
Path areaPath(const Path& line, double w, double h);
// The path's outline as points: `steps` straight pieces per curve.
std::vector<ChartPoint> flattenPath(const Path& path, int steps);
inline constexpr double kLineBand = 0.7;
inline constexpr double kAreaBelow = 4;
inline constexpr int kLineAlphaTop = 97, kLineAlphaBottom = 15;

// The line's painter: repaint when progress, either list or the colour
// differs.
class LineChartPainter {
 public:
  LineChartPainter(std::shared_ptr<const ChartPoints> previousNormalized,
                   std::shared_ptr<const ChartPoints> currentNormalized, double progress, Argb colour);
  bool shouldRepaint(const LineChartPainter& old) const;
  ChartPoints drawnPoints() const;

 private:
  std::shared_ptr<const ChartPoints> previous_, current_;
  double progress_;
  Argb colour_;
};

// The outline of a star with `points` points (fractional: the last one
// grows out of the first) fitted to w x h: inner radius 0.8, points rounded
// 0.5, valleys 0.1, squash 0.5, the first point straight up.
std::vector<ChartPoint> starOutline(double points, double w, double h, int stepsPerCorner = 6);

// The star's painter: repaint when the points or the colour differ.
struct MorphingStarPainter {
  double points = 3;
  Argb colour = 0;
  bool shouldRepaint(const MorphingStarPainter& old) const { return points != old.points || colour != old.colour; }
};

// One animation controller's value on a time line in milliseconds:
// forward or reverse from where it stands, or repeating (back and forth
// with `reverse`). A zero duration lands at once.
class ControllerTimeline {
 public:
  explicit ControllerTimeline(double durationMs = 0) : duration_(durationMs) {}
  double duration() const { return duration_; }
  void setDuration(double ms, double now);
  void forward(double now, std::optional<double> from = std::nullopt);
  void reverse(double now, std::optional<double> from = std::nullopt);
  void repeat(double now, bool reverse);
  void stop(double now);
  double value(double now) const;
  bool running(double now) const;

 private:
  enum class Mode { idle, forward, reverse, repeat, repeatReverse };
  Mode mode_ = Mode::idle;
  double duration_;
  double startedAt_ = 0;
  double from_ = 0;
};

}  // namespace tarvix::widgets::chart
