// The staggered grid placing 500 cards of mixed spans and heights against
// QML's Grid over the same items (each round re-lays out all 500 after a
// spacing change), its placement maths alone, and a cached bodyMediumHeight
// against a bare QFontMetricsF::height.
#include "widgets/measure.hpp"
#include "widgets/reorder_grid.hpp"
#include "widgets/staggered.hpp"

#include <benchmark/benchmark.h>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <memory>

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

// ---- Reorder grid ----
// One hover of a drag over 60 dashboard-like cards (3 columns, spans 1 to 3,
// heights 80 to 200): the skyline predicts every slot from the captured
// sizes. The dragged card goes back and forth between two places, so each
// round is one real reorder.
ReorderGridState sixtyCards() {
  ReorderGridState s;
  s.mainAxisSpacing = 16;
  s.crossAxisSpacing = 16;
  const int n = 60;
  s.reset(n);
  const double stride = (960 + 16) / 3.0;
  std::vector<std::optional<int>> spans;
  std::vector<double> heights;
  for (int i = 0; i < n; ++i) {
    spans.push_back(1 + (i * 7) % 3);
    heights.push_back(80 + (i * 37) % 121);
  }
  const StaggeredLayout laid = layoutStaggered({3, 16, 16}, 960, spans,
                                               [&](std::size_t i, double) { return heights[i]; });
  std::vector<GridVec> sizes;
  std::vector<GridVec> tops;
  for (int i = 0; i < n; ++i) {
    sizes.push_back({*spans[i] * stride - 16, heights[i]});
    tops.push_back({laid.children[i].x, laid.children[i].y});
  }
  s.captureLayout(sizes, tops, {0, 0}, {960, laid.height});
  s.startDrag(5);
  return s;
}

void BM_ReorderHover60Cards(benchmark::State& state) {
  ReorderGridState s = sixtyCards();
  bool forth = true;
  for (auto _ : state) {
    if (!s.updateTarget(forth ? 40 : 10)) state.SkipWithError("no reorder");
    forth = !forth;
  }
}
BENCHMARK(BM_ReorderHover60Cards);

}  // namespace
