/*
 * Connects the chart maths to QML. Setters read JavaScript values into plain lists, start the
 * controller when there is a change to animate, and paint. While the controller runs, it holds the
 * FrameClock, and each tick makes it emit changed, which leads to another paint. A paint builds a
 * new painter, stops if it is not forced and the painter matches the stored one, and otherwise
 * stores converted results and emits painted. StarOutline has no timeline and rebuilds its path
 * whenever a property changes.
 */
#include "widgets/chart_qml.hpp"

#include "widgets/switcher_qml.hpp"
#include "widgets/switcher_timeline.hpp"

#include <cmath>
#include <numbers>

namespace tarvix::widgets {

namespace {
double clockNow() { return FrameClock::instance()->now(); }
double degrees(double radians) { return radians * 180 / std::numbers::pi; }

QColor colourOf(const QJSValue& v) {
  const QVariant c = v.toVariant();
  // A value that already holds a QColor is taken directly; anything else is read as a colour name
  // or hex text.
  if (c.metaType() == QMetaType::fromType<QColor>()) return c.value<QColor>();
  return QColor(c.toString());
}

std::size_t lengthOf(const QJSValue& list) {
  if (!list.isArray()) return 0;
  const double n = list.property(QStringLiteral("length")).toNumber();
  // NaN fails the comparison and gives 0. A length of 1e7 or more also counts as empty, which
  // bounds the reserve and the loops of the readers.
  return n > 0 && n < 1e7 ? std::size_t(n) : 0;
}

chart::RingSegments readSegments(const QJSValue& list) {
  // A new list on every call, even for equal contents: the painters compare lists by pointer and
  // so see each read as a change.
  auto out = std::make_shared<std::vector<chart::RingSegment>>();
  const std::size_t n = lengthOf(list);
  out->reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const QJSValue s = list.property(quint32(i));
    const double value = s.property(QStringLiteral("value")).toNumber();
    // A missing or non-numeric value converts to NaN and is stored as 0, so it cannot spoil the
    // total the ring is divided by.
    out->push_back({std::isfinite(value) ? value : 0, colourOf(s.property(QStringLiteral("colour"))).rgba()});
  }
  return out;
}

// Points as {x, y} objects or Qt points; a coordinate that is no number
// counts as 0.
chart::ChartPoints readPoints(const QJSValue& list) {
  chart::ChartPoints out;
  const std::size_t n = lengthOf(list);
  out.reserve(n);
  const auto number = [](const QJSValue& v) {
    const double d = v.toNumber();
    return std::isfinite(d) ? d : 0.0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const QJSValue p = list.property(quint32(i));
    out.push_back({number(p.property(QStringLiteral("x"))), number(p.property(QStringLiteral("y")))});
  }
  return out;
}
}  // namespace

// ---- PainterController ----

PainterController::PainterController(QObject* parent) : QObject(parent) {
  connect(FrameClock::instance(), &FrameClock::ticked, this, &PainterController::onTick);
}

// Drops any hold on the clock that is still there when the object goes away in the middle of a
// run.
PainterController::~PainterController() { FrameClock::instance()->release(this); }

void PainterController::setDuration(int ms) {
  ms = std::max(ms, 0);
  if (ms == duration()) return;
  timeline_.setDuration(ms, clockNow());
  emit durationChanged();
  emit changed();
}

void PainterController::setCurve(const QString& curve) {
  if (curve == curve_) return;
  curve_ = curve;
  emit changed();
}

double PainterController::progress() const { return timeline_.value(clockNow()); }

double PainterController::value() const {
  const double p = progress();
  return curve_ == QLatin1String("easeInOut") ? curves::easeInOut(p) : p;
}

bool PainterController::running() const { return timeline_.running(clockNow()); }

void PainterController::forward(double from) {
  // A negative from means to go on from the current value.
  timeline_.forward(clockNow(), from < 0 ? std::nullopt : std::optional(from));
  started();
}

void PainterController::reverse(double from) {
  timeline_.reverse(clockNow(), from < 0 ? std::nullopt : std::optional(from));
  started();
}

void PainterController::repeat(bool reverse) {
  timeline_.repeat(clockNow(), reverse);
  started();
}

void PainterController::stop() {
  timeline_.stop(clockNow());
  held_ = false;
  FrameClock::instance()->release(this);
  emit changed();
}

void PainterController::started() {
  // With a zero duration, or a start already at the end, nothing runs and no hold is taken. The
  // signal below still goes out, so the final value gets painted.
  held_ = running();
  if (held_) FrameClock::instance()->hold(this);
  else FrameClock::instance()->release(this);
  emit changed();
}

void PainterController::onTick() {
  // The clock's ticks reach every controller, so one without a hold ignores them.
  if (!held_) return;
  // The frame that reaches the end is the last one this controller asks for.
  if (!running()) {
    held_ = false;
    // Released before the signal, so that a listener which restarts the controller from changed
    // keeps its new hold. The signal itself is still needed to paint the end value.
    FrameClock::instance()->release(this);
  }
  emit changed();
}

// ---- ChartCanvas ----

ChartCanvas::ChartCanvas(QObject* parent) : QObject(parent), controller_(new PainterController(this)) {
  // Not forced: the painters' shouldRepaint decides whether the new progress needs drawing.
  connect(controller_, &PainterController::changed, this, [this] { paint(false); });
}

void ChartCanvas::setDuration(int ms) {
  if (ms == duration()) return;
  controller_->setDuration(ms);
  emit durationChanged();
}

void ChartCanvas::setWidth(double w) {
  if (w == width_) return;
  width_ = w;
  emit sizeChanged();
  // Forced, because the painters do not compare sizes and would skip this paint.
  paint(true);
}

void ChartCanvas::setHeight(double h) {
  if (h == height_) return;
  height_ = h;
  emit sizeChanged();
  paint(true);
}

// ---- TrafficRingModel ----

TrafficRingModel::TrafficRingModel(QObject* parent) : ChartCanvas(parent) { controller_->setDuration(300); }

void TrafficRingModel::setSegments(const QJSValue& segments) {
  // Compares the JavaScript value itself, so an array changed in place is not noticed; a new array
  // has to be assigned.
  if (created_ && segments.strictlyEquals(segmentsJs_)) return;
  auto next = readSegments(segments);
  if (!created_) {
    // At creation both lists are the one given; nothing runs.
    previousJs_ = segments;
    previous_ = next;
  } else {
    previousJs_ = segmentsJs_;
    // The change starts from the last list given, even if the ring was still on its way to it.
    previous_ = segments_;
  }
  segmentsJs_ = segments;
  segments_ = std::move(next);
  emit segmentsChanged();
  // Both lists must be in place by now, because forward emits changed and that paints at once.
  // Before creation is done both pointers are the same and no run starts.
  if (previous_ != segments_) controller_->forward(0);
  paint(true);
}

void TrafficRingModel::setTextScale(double s) {
  if (s == textScale_) return;
  textScale_ = s;
  emit sizeChanged();
  // Forced, since the text scale changes the stroke and the gaps but is not part of the painter's
  // comparison.
  paint(true);
}

QVariantList TrafficRingModel::shownValues() const {
  QVariantList out;
  if (painter_)
    for (const auto& s : painter_->displayedSegments()) out.push_back(s.value);
  return out;
}

void TrafficRingModel::paint(bool force) {
  // The lists may still be null here; the painter then uses empty ones and the layout has no arcs.
  chart::TrafficChartPainter next(previous_, segments_, controller_->value());
  if (!force && painter_ && !next.shouldRepaint(*painter_)) return;
  // Stored before the layout is taken, so the segments it computes are cached in the kept painter
  // and shownValues can reuse them.
  painter_ = std::move(next);
  layout_ = painter_->layout(width_, height_, textScale_);
  arcs_.clear();
  const auto at = [this](double angle) {
    // With y growing downwards, rising angles run clockwise: -π/2 gives the point straight above
    // the centre.
    return QPointF(layout_.centreX + layout_.arcRadius * std::cos(angle),
                   layout_.centreY + layout_.arcRadius * std::sin(angle));
  };
  for (const auto& a : layout_.arcs)
    arcs_.push_back(QVariantMap{{QStringLiteral("startAngle"), degrees(a.startAngle)},
                                {QStringLiteral("sweepAngle"), degrees(a.sweep)},
                                {QStringLiteral("colour"), QColor::fromRgba(a.colour)},
                                {QStringLiteral("start"), at(a.startAngle)},
                                {QStringLiteral("end"), at(a.startAngle + a.sweep)}});
  emit painted();
}

// ---- TrafficLineModel ----

TrafficLineModel::TrafficLineModel(QObject* parent) : ChartCanvas(parent) {}

void TrafficLineModel::setPoints(const QJSValue& points) {
  if (created_ && points.strictlyEquals(lastPoints_)) return;
  // Each list is scaled by its own range, so the change animates the shape only: 1, 2, 3 and 10,
  // 20, 30 as y values give the same heights.
  auto normalized = std::make_shared<const chart::ChartPoints>(chart::normalizeChartPoints(readPoints(points)));
  lastPoints_ = points;
  if (!created_) {
    // With one list on both sides the points are drawn in place at any progress, so the first data
    // does not animate.
    previous_ = current_ = normalized;
  } else {
    previous_ = current_;
    current_ = std::move(normalized);
    controller_->forward(0);
  }
  emit pointsChanged();
  paint(true);
}

void TrafficLineModel::setColour(const QColor& c) {
  if (c == colour_) return;
  colour_ = c;
  emit colourChanged();
  // No force needed here, as LineChartPainter compares the colour.
  paint(false);
}

QVariantList TrafficLineModel::drawnPoints() const {
  QVariantList out;
  for (const auto& p : drawn_) out.push_back(QPointF(p.x, p.y));
  return out;
}

void TrafficLineModel::buildPaths(const chart::ChartPoints& drawn, double w, double h, QList<QPointF>& line,
                                  QList<QPointF>& area) {
  const auto path = chart::linePath(drawn, w, h);
  const auto toQt = [](const std::vector<chart::ChartPoint>& points, QList<QPointF>& out) {
    out.clear();
    out.reserve(qsizetype(points.size()));
    for (const auto& p : points) out.push_back({p.x, p.y});
  };
  toQt(chart::flattenPath(path, kCurveSteps), line);
  // Built from the path operations, not from the flattened line, with the same number of steps, so
  // the area's upper edge has the same points as the line.
  toQt(chart::flattenPath(chart::areaPath(path, w, h), kCurveSteps), area);
}

void TrafficLineModel::paint(bool force) {
  chart::LineChartPainter next(previous_, current_, controller_->value(), colour_.rgba());
  if (!force && painter_ && !next.shouldRepaint(*painter_)) return;
  // Must be read before the move below, which leaves next without its lists.
  drawn_ = next.drawnPoints();
  painter_ = std::move(next);
  buildPaths(drawn_, width_, height_, line_, area_);
  emit painted();
}

// ---- StarOutline ----

void StarOutline::setPoints(double p) {
  if (p == points_) return;
  points_ = p;
  rebuild();
}

void StarOutline::setWidth(double w) {
  if (w == width_) return;
  width_ = w;
  rebuild();
}

void StarOutline::setHeight(double h) {
  if (h == height_) return;
  height_ = h;
  rebuild();
}

void StarOutline::rebuild() {
  path_.clear();
  // While width or height is 0 the outline is empty, and so is the path. With 3 points there are 6
  // corners of 7 points each, 42 in all; the first is not repeated at the end.
  for (const auto& p : chart::starOutline(points_, width_, height_)) path_.push_back({p.x, p.y});
  emit changed();
}

}  // namespace tarvix::widgets
