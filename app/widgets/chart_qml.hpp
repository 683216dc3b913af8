// The charts' and painters' state for QML: an animation controller on the
// frame clock (`PainterController`), the ring chart's and the line chart's
// state with the geometry their Shapes draw (`TrafficRingModel`,
// `TrafficLineModel`), and the loading star's outline (`StarOutline`).
// New data is told apart by list identity: callers pass a new JS array on
// every change.
#pragma once

#include "widgets/chart_geometry.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QVariant>
#include <QtGui/QColor>
#include <QtQml/QJSValue>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tarvix::widgets {

// One controller of `duration` ms: `value` 0..1 along `curve` ("linear" or
// "easeInOut"), moved by FrameClock; it holds the clock only while it runs.
class PainterController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(QString curve READ curve WRITE setCurve NOTIFY changed)
  Q_PROPERTY(double value READ value NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY changed)
 public:
  explicit PainterController(QObject* parent = nullptr);
  ~PainterController() override;

  int duration() const { return int(timeline_.duration()); }
  void setDuration(int ms);
  QString curve() const { return curve_; }
  void setCurve(const QString& curve);
  double progress() const;
  double value() const;
  bool running() const;

  // From `from` (or where it stands when below 0) up to 1 / down to 0.
  Q_INVOKABLE void forward(double from = -1);
  Q_INVOKABLE void reverse(double from = -1);
  Q_INVOKABLE void repeat(bool reverse = false);
  Q_INVOKABLE void stop();

 signals:
  void changed();
  void durationChanged();

 private:
  void started();
  void onTick();
  chart::ControllerTimeline timeline_{0};
  QString curve_ = QStringLiteral("linear");
  bool held_ = false;
};

// What both charts share: the size they draw in, their one controller of
// `duration` ms, and the creation step (lists given while the view is being
// made are its state at creation, nothing runs).
class ChartCanvas : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ANONYMOUS
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(double width MEMBER width_ WRITE setWidth NOTIFY sizeChanged)
  Q_PROPERTY(double height MEMBER height_ WRITE setHeight NOTIFY sizeChanged)
  Q_PROPERTY(PainterController* controller READ controller CONSTANT)
 public:
  explicit ChartCanvas(QObject* parent = nullptr);
  void classBegin() override {}
  void componentComplete() override { created_ = true; }
  int duration() const { return controller_->duration(); }
  void setDuration(int ms);
  void setWidth(double w);
  void setHeight(double h);
  PainterController* controller() const { return controller_; }

 signals:
  void durationChanged();
  void sizeChanged();
  void painted();

 protected:
  // A new frame; `force` when the data or the canvas changed, else only
  // when the painter's repaint test says so.
  virtual void paint(bool force) = 0;
  PainterController* controller_;
  bool created_ = false;
  double width_ = 0, height_ = 0;
};

// The ring chart's state: `segments` (a list of {value, colour}) and
// `duration`; `arcs` ({startAngle, sweepAngle} in degrees clockwise from
// three o'clock, colour, the start and end points) for the canvas of
// `width` x `height`.
class TrafficRingModel : public ChartCanvas {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QJSValue segments READ segments WRITE setSegments NOTIFY segmentsChanged)
  Q_PROPERTY(QJSValue previousSegments READ previousSegments NOTIFY segmentsChanged)
  Q_PROPERTY(double textScale MEMBER textScale_ WRITE setTextScale NOTIFY sizeChanged)
  Q_PROPERTY(QVariantList arcs READ arcs NOTIFY painted)
  Q_PROPERTY(QVariantList shownValues READ shownValues NOTIFY painted)
  Q_PROPERTY(double centreX READ centreX NOTIFY painted)
  Q_PROPERTY(double centreY READ centreY NOTIFY painted)
  Q_PROPERTY(double arcRadius READ arcRadius NOTIFY painted)
  Q_PROPERTY(double strokeWidth READ strokeWidth NOTIFY painted)
 public:
  explicit TrafficRingModel(QObject* parent = nullptr);

  QJSValue segments() const { return segmentsJs_; }
  void setSegments(const QJSValue& segments);
  QJSValue previousSegments() const { return previousJs_; }
  void setTextScale(double s);
  QVariantList arcs() const { return arcs_; }
  QVariantList shownValues() const;
  double centreX() const { return layout_.centreX; }
  double centreY() const { return layout_.centreY; }
  double arcRadius() const { return layout_.arcRadius; }
  double strokeWidth() const { return layout_.strokeWidth; }

 signals:
  void segmentsChanged();

 private:
  void paint(bool force) override;
  QJSValue segmentsJs_, previousJs_;
  chart::RingSegments segments_, previous_;
  std::optional<chart::TrafficChartPainter> painter_;
  chart::RingLayout layout_;
  QVariantList arcs_;
  double textScale_ = 1;
};

// The line chart's state: `points` (a list of {x, y}), `colour`,
// `duration`; the line and the area under it as point lists for
// PathPolyline on the `width` x `height` canvas, and the unit-square points
// drawn (`drawnPoints`).
class TrafficLineModel : public ChartCanvas {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QJSValue points READ points WRITE setPoints NOTIFY pointsChanged)
  Q_PROPERTY(QJSValue lastPoints READ points NOTIFY pointsChanged)
  Q_PROPERTY(QColor colour READ colour WRITE setColour NOTIFY colourChanged)
  Q_PROPERTY(QVariant linePath READ linePath NOTIFY painted)
  Q_PROPERTY(QVariant areaPath READ areaPath NOTIFY painted)
  Q_PROPERTY(QVariantList drawnPoints READ drawnPoints NOTIFY painted)
  Q_PROPERTY(bool empty READ empty NOTIFY painted)
 public:
  // Straight pieces per curve of the line; plenty at chart sizes.
  static constexpr int kCurveSteps = 8;
  explicit TrafficLineModel(QObject* parent = nullptr);

  QJSValue points() const { return lastPoints_; }
  void setPoints(const QJSValue& points);
  QColor colour() const { return colour_; }
  void setColour(const QColor& c);
  QVariant linePath() const { return QVariant::fromValue(line_); }
  QVariant areaPath() const { return QVariant::fromValue(area_); }
  QVariantList drawnPoints() const;
  bool empty() const { return !current_ || current_->empty(); }

  // The two point lists for a canvas of w x h (what the benchmark times).
  static void buildPaths(const chart::ChartPoints& drawn, double w, double h, QList<QPointF>& line,
                         QList<QPointF>& area);

 signals:
  void pointsChanged();
  void colourChanged();

 private:
  void paint(bool force) override;
  QJSValue lastPoints_;
  std::shared_ptr<const chart::ChartPoints> previous_, current_;
  std::optional<chart::LineChartPainter> painter_;
  chart::ChartPoints drawn_;
  QList<QPointF> line_, area_;
  QColor colour_;
};

// The rounded star's outline for PathPolyline: `points` points fitted to
// `width` x `height`; recomputed only when those change.
class StarOutline : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double points READ points WRITE setPoints NOTIFY changed)
  Q_PROPERTY(double width MEMBER width_ WRITE setWidth NOTIFY changed)
  Q_PROPERTY(double height MEMBER height_ WRITE setHeight NOTIFY changed)
  Q_PROPERTY(QVariant path READ path NOTIFY changed)
 public:
  using QObject::QObject;
  double points() const { return points_; }
  void setPoints(double p);
  void setWidth(double w);
  void setHeight(double h);
  QVariant path() const { return QVariant::fromValue(path_); }

 signals:
  void changed();

 private:
  void rebuild();
  double points_ = 3, width_ = 0, height_ = 0;
  QList<QPointF> path_;
};

}  // namespace tarvix::widgets
