// The staggered grid placing 500 cards of mixed spans and heights against
// QML's Grid over the same items (each round re-lays out all 500 after a
// spacing change), its placement maths alone, and a cached bodyMediumHeight
// against a bare QFontMetricsF::height.
#include "widgets/measure.hpp"
#include "widgets/staggered.hpp"

#include <benchmark/benchmark.h>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickItem>

#include <memory>

Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)

namespace {

using namespace tarvix::widgets;

QQmlEngine& engine() {
  static int argc = 1;
  static char name[] = "tarvix_widgets_bench";
  static char* argv[] = {name, nullptr};
  static QQmlEngine* e = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
    auto* made = new QQmlEngine;
    made->addImportPath(QStringLiteral("qrc:/qt/qml"));
    return made;
  }();
  return *e;
}

// 500 cards, 4 columns, spans 1 to 3 (the Grid ignores spans), heights 40
// to 100.
constexpr const char* kCards = R"(
    Repeater {
        model: 500
        Rectangle {
            StaggeredGrid.crossAxisCellCount: index % 3 + 1
            width: 190
            height: 40 + (index % 7) * 10
            color: "steelblue"
        }
    })";

std::unique_ptr<QQuickItem> make(const QByteArray& root) {
  QQmlComponent c(&engine());
  c.setData("import QtQuick\nimport Tarvix.Widgets\n" + root, QUrl());
  auto* item = qobject_cast<QQuickItem*>(c.create());
  if (item == nullptr) qFatal("%s", qPrintable(c.errorString()));
  return std::unique_ptr<QQuickItem>(item);
}

void relayout(benchmark::State& state, QQuickItem* grid, const char* spacing) {
  int round = 0;
  for (auto _ : state) {
    grid->setProperty(spacing, ++round % 2);
    QMetaObject::invokeMethod(grid, "forceLayout");
  }
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_StaggeredGrid500Cards(benchmark::State& state) {
  auto grid = make(QByteArray("StaggeredGrid { width: 800; crossAxisCount: 4; crossAxisSpacing: 10\n") + kCards + "}");
  relayout(state, grid.get(), "mainAxisSpacing");
}
BENCHMARK(BM_StaggeredGrid500Cards);

void BM_QmlGrid500Cards(benchmark::State& state) {
  auto grid = make(QByteArray("Grid { width: 800; columns: 4; columnSpacing: 10\n") + kCards + "}");
  relayout(state, grid.get(), "rowSpacing");
}
BENCHMARK(BM_QmlGrid500Cards);

void BM_StaggeredPlacementOnly500(benchmark::State& state) {
  std::vector<std::optional<int>> spans;
  for (int i = 0; i < 500; ++i) spans.push_back(i % 3 + 1);
  for (auto _ : state) {
    auto l = layoutStaggered({4, 8, 10}, 800, spans, [](std::size_t i, double) { return 40.0 + (i % 7) * 10; });
    benchmark::DoNotOptimize(l.naturalHeight);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_StaggeredPlacementOnly500);

void BM_CachedBodyMediumHeight(benchmark::State& state) {
  engine();
  AppThemeHolder holder;
  MeasureCache cache;
  rebuildThemeCaches(holder, cache, ThemeContext{}, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(bodyMediumHeight(cache));
}
BENCHMARK(BM_CachedBodyMediumHeight);

void BM_BareFontMetricsHeight(benchmark::State& state) {
  engine();
  const QFont font = materialTextTheme().bodyMedium.font;
  for (auto _ : state) benchmark::DoNotOptimize(QFontMetricsF(font).height());
}
BENCHMARK(BM_BareFontMetricsHeight);

}  // namespace
