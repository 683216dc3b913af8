// The traffic line chart's cost: a frame of a 60-point TrafficLineChart
// that gets a new list each second of the frame clock (600 updates, each
// rendered), against the same window holding a static rectangle; and the
// line's path build for 60 points (normalise, morph, curves, area, flatten)
// against a bare QPainterPath of 60 lineTo.
#include "widgets/chart_geometry.hpp"
#include "widgets/chart_qml.hpp"
#include "widgets/switcher_qml.hpp"

#include <benchmark/benchmark.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QPainterPath>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <cmath>
#include <memory>

// Tarvix.L10n's types come from the library the widgets link.
void qml_register_types_Tarvix_L10n();

namespace {

using namespace tarvix::widgets;

constexpr int kPoints = 60;
constexpr int kUpdates = 600;

QQmlEngine& engine() {
  static int argc = 1;
  static char name[] = "tarvix_charts_bench";
  static char* argv[] = {name, nullptr};
  static QQmlEngine* e = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
    qml_register_types_Tarvix_L10n();
    FrameClock::instance()->useManualTime();
    auto* made = new QQmlEngine;
    made->addImportPath(QStringLiteral("qrc:/qt/qml"));
    return made;
  }();
  return *e;
}

std::unique_ptr<QQuickWindow> window(const QByteArray& content) {
  QQmlComponent c(&engine());
  c.setData("import QtQuick\nimport Tarvix.Widgets\nWindow { width: 640; height: 300; visible: true\n" + content + "}",
            QUrl());
  auto* w = qobject_cast<QQuickWindow*>(c.create());
  if (w == nullptr) qFatal("%s", qPrintable(c.errorString()));
  return std::unique_ptr<QQuickWindow>(w);
}

// A traffic-like history: a new sample each second, the oldest dropped.
QJSValue history(int second) {
  QJSValue list = engine().newArray(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    QJSValue p = engine().newObject();
    const int t = second + i;
    p.setProperty(QStringLiteral("x"), i);
    p.setProperty(QStringLiteral("y"), 1e6 * (1.2 + std::sin(t * 0.37)) + (t * 7919 % 100000));
    list.setProperty(quint32(i), p);
  }
  return list;
}

// Each round: a second on the frame clock (with new data for the chart),
// then one frame rendered and read back.
void frames(benchmark::State& state, QQuickWindow* w, QObject* chart) {
  int second = 0;
  for (auto _ : state) {
    if (chart != nullptr) chart->setProperty("points", QVariant::fromValue(history(++second)));
    FrameClock::instance()->advance(1000);
    benchmark::DoNotOptimize(w->grabWindow());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LineChartFrame60Points(benchmark::State& state) {
  auto w = window("TrafficLineChart { objectName: 'chart'; anchors.fill: parent; colour: '#2979ff' }");
  frames(state, w.get(), w->findChild<QObject*>(QStringLiteral("chart")));
}
BENCHMARK(BM_LineChartFrame60Points)->Iterations(kUpdates)->Unit(benchmark::kMicrosecond);

void BM_StaticRectangleFrame(benchmark::State& state) {
  auto w = window("Rectangle { anchors.fill: parent; color: '#2979ff' }");
  frames(state, w.get(), nullptr);
}
BENCHMARK(BM_StaticRectangleFrame)->Iterations(kUpdates)->Unit(benchmark::kMicrosecond);

chart::ChartPoints samples(int offset) {
  chart::ChartPoints points;
  for (int i = 0; i < kPoints; ++i) points.push_back({double(i), 1e6 * (1.2 + std::sin((offset + i) * 0.37))});
  return points;
}

void BM_LinePathBuild60(benchmark::State& state) {
  const auto previous = chart::normalizeChartPoints(samples(0));
  const auto raw = samples(1);
  QList<QPointF> line, area;
  for (auto _ : state) {
    const auto current = chart::normalizeChartPoints(raw);
    TrafficLineModel::buildPaths(chart::interpolateChartPoints(previous, current, 0.5), 640, 300, line, area);
    benchmark::DoNotOptimize(line.data());
    benchmark::DoNotOptimize(area.data());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_LinePathBuild60);

void BM_QPainterPath60LineTo(benchmark::State& state) {
  const auto raw = samples(1);
  for (auto _ : state) {
    QPainterPath path;
    path.moveTo(raw[0].x, raw[0].y);
    for (int i = 1; i < kPoints; ++i) path.lineTo(raw[std::size_t(i)].x, raw[std::size_t(i)].y);
    benchmark::DoNotOptimize(path.elementCount());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_QPainterPath60LineTo);

}  // namespace
