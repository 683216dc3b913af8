/*
 * Computes the frames of a ring chart and a line chart, a star's outline and the value of a timed
 * animation, all as plain numbers. For the ring, two lists are blended on a logarithmic scale and
 * laid out as arcs with gaps. For the line, points are normalised, blended, turned into path
 * operations and flattened into points again. A painter holds one frame's inputs and is compared
 * with the last one to tell whether to draw. ControllerTimeline reads no clock: the times passed
 * to it must all come from the same one.
 */
#include "widgets/chart_geometry.hpp"

#include "widgets/theme.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvix::widgets::chart {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kRingStroke = 10;
constexpr double kCapGapFactor = 1.2;

ChartPoint lerp(ChartPoint a, ChartPoint b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }
}  // namespace

// The branches meet at 0.1, where the logarithm is -1 and the level 0, so crossing it makes no
// jump. A value of 1 has level 1, and 100 has level 3.
double ringLevel(double value) { return value >= 0.1 ? std::log10(value) + 1 : 0; }

std::vector<RingSegment> displayedRingSegments(const std::vector<RingSegment>& previous,
                                               const std::vector<RingSegment>& segments, double progress) {
  // Segments are paired by index alone, so lists of different lengths are not blended.
  if (segments.empty() || segments.size() != previous.size()) return segments;
  std::vector<RingSegment> shown;
  shown.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const double a = ringLevel(previous[i].value), b = ringLevel(segments[i].value);
    // From 0 to 100 at progress 0.5 the level is 1.5, halfway between 0 and 3, and the value shown
    // is 10 to the power 0.5, plus 1, about 4.16. The floor of 1 keeps a zero segment visible as a
    // small share.
    const double s = a + (b - a) * progress;
    shown.push_back({s > 0 ? std::pow(10.0, s - 1) + 1 : 1, segments[i].colour});
  }
  return shown;
}

RingLayout ringLayout(const std::vector<RingSegment>& shown, double w, double h, double textScale) {
  RingLayout out;
  out.centreX = w / 2;
  out.centreY = h / 2;
  out.strokeWidth = applyTextScale(kRingStroke, textScale);
  const double radius = std::min(w / 2, h / 2);
  const double diameter = (radius - out.strokeWidth / 2) * 2;
  out.arcRadius = diameter / 2;
  double total = 0;
  for (const auto& s : shown) total += s.value;
  // Too small for one cap: no ring at all rather than a NaN angle.
  if (shown.empty() || !(total > 0) || !(diameter > out.strokeWidth)) return out;
  // The check above keeps the asin argument below 1. On a canvas 100 square with a stroke of 10
  // the diameter is 90, asin(10 / 90) is about 0.111 and the gap about 0.267 radians.
  out.gap = std::asin(out.strokeWidth / diameter) * 2 * kCapGapFactor;
  // Each segment gives up one gap of the circle. If the gaps use it all up, positive values get a
  // sweep of zero or less and are skipped below.
  const double room = 2 * kPi - double(shown.size()) * out.gap;
  // Half a gap past twelve o'clock, so that the gap between the last arc and the first is centred
  // on the top when no segment is skipped.
  double start = out.gap / 2 - kPi / 2;
  for (const auto& s : shown) {
    const double sweep = s.value / total * room;
    if (!(sweep > 0)) continue;
    out.arcs.push_back({start, sweep, s.colour});
    start += sweep + out.gap;
  }
  return out;
}

TrafficChartPainter::TrafficChartPainter(RingSegments previousSegments, RingSegments segments, double progress)
    : previous_(std::move(previousSegments)), segments_(std::move(segments)), progress_(progress) {
  // One shared empty list replaces null, so the lists can be dereferenced without a check and two
  // painters made without lists compare as equal.
  static const auto none = std::make_shared<const std::vector<RingSegment>>();
  if (!previous_) previous_ = none;
  if (!segments_) segments_ = none;
}

bool TrafficChartPainter::shouldRepaint(const TrafficChartPainter& old) const {
  return progress_ != old.progress_ || previous_ != old.previous_ || segments_ != old.segments_;
}

const std::vector<RingSegment>& TrafficChartPainter::displayedSegments() const {
  // The lists change only when the whole painter is assigned, and the cache is assigned with them,
  // so progress is enough as its key.
  if (!cache_ || cachedFor_ != progress_) {
    cache_ = displayedRingSegments(*previous_, *segments_, progress_);
    cachedFor_ = progress_;
  }
  return *cache_;
}

RingLayout TrafficChartPainter::layout(double w, double h, double textScale) const {
  return ringLayout(displayedSegments(), w, h, textScale);
}

ChartPoints normalizeChartPoints(const ChartPoints& points) {
  if (points.empty()) return {};
  auto [minX, maxX] = std::minmax_element(points.begin(), points.end(),
                                          [](const auto& a, const auto& b) { return a.x < b.x; });
  auto [minY, maxY] = std::minmax_element(points.begin(), points.end(),
                                          [](const auto& a, const auto& b) { return a.y < b.y; });
  const double x0 = minX->x, dx = maxX->x - minX->x, y0 = minY->y, dy = maxY->y - minY->y;
  // A range of zero divides 0 by 0, and that NaN becomes 0 here. Otherwise y values of 10, 20 and
  // 30 give 0, 0.5 and 1.
  const auto unit = [](double v) { return std::isnan(v) ? 0.0 : v; };
  ChartPoints out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({unit((p.x - x0) / dx), unit((p.y - y0) / dy)});
  return out;
}

ChartPoints interpolateChartPoints(const ChartPoints& previous, const ChartPoints& current, double progress) {
  ChartPoints out;
  out.reserve(current.size());
  for (std::size_t j = 0; j < current.size(); ++j)
    out.push_back(j < previous.size() ? lerp(previous[j], current[j], progress) : current[j]);
  return out;
}

Path linePath(const ChartPoints& normalized, double w, double h) {
  Path path;
  if (normalized.empty()) return path;
  path.reserve(normalized.size() + 1);
  // Screen y grows downwards, so y is flipped: on a canvas 100 high, 1 lands at 0 and 0 lands at
  // 70.
  const auto at = [&](const ChartPoint& p) { return ChartPoint{p.x * w, (1 - p.y) * kLineBand * h}; };
  path.push_back({PathOp::moveTo, {}, at(normalized[0])});
  const std::size_t n = normalized.size();
  // Inner points pull the curve without the line having to pass through them. Ending halfway to
  // the next point lets neighbouring curves meet in the same direction, without a kink.
  for (std::size_t j = 1; j + 1 < n; ++j) {
    const auto c = at(normalized[j]), next = at(normalized[j + 1]);
    path.push_back({PathOp::quadTo, c, lerp(c, next, 0.5)});
  }
  if (n > 1) path.push_back({PathOp::lineTo, {}, at(normalized[n - 1])});
  return path;
}

Path areaPath(const Path& line, double w, double h) {
  if (line.empty()) return {};
  Path area = line;
  area.push_back({PathOp::lineTo, {}, {w, h + kAreaBelow}});
  area.push_back({PathOp::lineTo, {}, {0, h + kAreaBelow}});
  // The start of the line is stored as the target because flattenPath adds op.to for a close,
  // which gives the outline its final point.
  area.push_back({PathOp::close, {}, line.front().to});
  return area;
}

std::vector<ChartPoint> flattenPath(const Path& path, int steps) {
  steps = std::max(steps, 1);
  std::vector<ChartPoint> out;
  out.reserve(path.size() * std::size_t(steps));
  ChartPoint pen;
  for (const auto& op : path) {
    switch (op.kind) {
      case PathOp::moveTo:
      case PathOp::lineTo:
      case PathOp::close:
        out.push_back(op.to);
        break;
      case PathOp::quadTo:
        // Starts at 1 because the pen's position is already in the output. With 4 steps t is 0.25,
        // 0.5, 0.75 and 1, the last landing on op.to.
        for (int i = 1; i <= steps; ++i) {
          const double t = double(i) / steps;
          out.push_back(lerp(lerp(pen, op.control, t), lerp(op.control, op.to, t), t));
        }
        break;
    }
    pen = op.to;
  }
  return out;
}

LineChartPainter::LineChartPainter(std::shared_ptr<const ChartPoints> previousNormalized,
                                   std::shared_ptr<const ChartPoints> currentNormalized, double progress,
                                   Argb colour)
    : previous_(std::move(previousNormalized)), current_(std::move(currentNormalized)), progress_(progress),
      colour_(colour) {
  static const auto none = std::make_shared<const ChartPoints>();
  if (!previous_) previous_ = none;
  if (!current_) current_ = none;
}

bool LineChartPainter::shouldRepaint(const LineChartPainter& old) const {
  return progress_ != old.progress_ || previous_ != old.previous_ || current_ != old.current_ ||
         colour_ != old.colour_;
}

ChartPoints LineChartPainter::drawnPoints() const { return interpolateChartPoints(*previous_, *current_, progress_); }

std::vector<ChartPoint> starOutline(double points, double w, double h, int stepsPerCorner) {
  constexpr double kInner = 0.8, kPointRounding = 0.5, kValleyRounding = 0.1, kSquash = 0.5;
  // Written as negations so that NaN is turned away too.
  if (!(points >= 2) || !(w > 0) || !(h > 0)) return {};
  points = std::min(points, 1000.0);
  // Corners on the unit circle, a point every 2π / points, a valley between.
  std::vector<ChartPoint> corners;
  std::vector<bool> outer;
  const double step = kPi / points;
  // 3 points give 6 corners. 3.5 give 7, so the last corner is a point right beside the first,
  // with no valley between. The small margin keeps rounding from adding a second corner at the
  // full turn.
  for (int k = 0; k * step < 2 * kPi - 1e-9; ++k) {
    const double r = k % 2 == 0 ? 1 : kInner, a = -kPi / 2 + k * step;
    corners.push_back({r * std::cos(a), r * std::sin(a)});
    outer.push_back(k % 2 == 0);
  }
  const double m = std::min(w, h) / 2;
  // Only half of the longer side's extra length is used: at 200 x 100, m is 50, sx is 75 and sy is
  // 50.
  const double sx = m + (w / 2 - m) * kSquash, sy = m + (h / 2 - m) * kSquash;
  std::vector<ChartPoint> out;
  const std::size_t n = corners.size();
  out.reserve(n * std::size_t(stepsPerCorner + 1));
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = corners[i], prev = corners[(i + n - 1) % n], next = corners[(i + 1) % n];
    // The share of each edge that the rounding takes: 0.25 at a point, 0.05 at a valley. Two
    // corners on one edge use at most half of it, so their curves cannot overlap.
    const double r = (outer[i] ? kPointRounding : kValleyRounding) / 2;
    const auto a = lerp(v, prev, r), b = lerp(v, next, r);
    for (int s = 0; s <= stepsPerCorner; ++s) {
      const double t = double(s) / stepsPerCorner;
      const auto p = lerp(lerp(a, v, t), lerp(v, b, t), t);
      out.push_back({w / 2 + p.x * sx, h / 2 + p.y * sy});
    }
  }
  return out;
}

void ControllerTimeline::setDuration(double ms, double now) {
  // Read under the old duration and used as the new start; otherwise the value would jump when the
  // duration changes.
  const double v = value(now);
  duration_ = std::max(ms, 0.0);
  from_ = v;
  startedAt_ = now;
}

void ControllerTimeline::forward(double now, std::optional<double> from) {
  // The current value depends on startedAt_ and mode_, so it is read before they change. The
  // duration covers a full run from 0 to 1: from 0.4 with 300 ms, the rest takes 180 ms.
  from_ = std::clamp(from.value_or(value(now)), 0.0, 1.0);
  startedAt_ = now;
  mode_ = Mode::forward;
}

void ControllerTimeline::reverse(double now, std::optional<double> from) {
  from_ = std::clamp(from.value_or(value(now)), 0.0, 1.0);
  startedAt_ = now;
  mode_ = Mode::reverse;
}

void ControllerTimeline::repeat(double now, bool reverse) {
  from_ = 0;
  startedAt_ = now;
  mode_ = reverse ? Mode::repeatReverse : Mode::repeat;
}

void ControllerTimeline::stop(double now) {
  // Read while the mode still describes the motion, since idle just returns from_.
  from_ = value(now);
  mode_ = Mode::idle;
}

double ControllerTimeline::value(double now) const {
  const double run = duration_ > 0 ? std::max(now - startedAt_, 0.0) / duration_ : 0;
  switch (mode_) {
    case Mode::idle:
      return from_;
    case Mode::forward:
      return duration_ > 0 ? std::min(1.0, from_ + run) : 1.0;
    case Mode::reverse:
      return duration_ > 0 ? std::max(0.0, from_ - run) : 0.0;
    case Mode::repeat:
      return std::fmod(from_ + run, 1.0);
    case Mode::repeatReverse: {
      // One duration up, the next one down: 420 ms into a duration of 300 the phase is 1.4 and the
      // value 0.6.
      const double phase = std::fmod(from_ + run, 2.0);
      return phase <= 1 ? phase : 2 - phase;
    }
  }
  return from_;
}

bool ControllerTimeline::running(double now) const {
  switch (mode_) {
    case Mode::idle:
      return false;
    case Mode::forward:
      return value(now) < 1;
    case Mode::reverse:
      return value(now) > 0;
    case Mode::repeat:
    case Mode::repeatReverse:
      // A repeat has no end, but without a duration its value stands still and needs no frames.
      return duration_ > 0;
  }
  return false;
}

}  // namespace tarvix::widgets::chart
