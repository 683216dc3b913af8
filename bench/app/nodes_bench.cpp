// The panel's node list with 1,000 nodes while a delay result arrives
// every 10 ms (test clock): the model changing only the row that moved,
// and the page's whole path (the delay store, the controller's rebuild,
// the row), against a bare model reset of the same 1,000 rows per result.
// A stand-in view reads every row a change touches, as delegates would.
#include "pages/nodes/nodes_model.hpp"
#include "pages/nodes/nodes_qml.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include "qt_bench.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace f = tarvix::foundation;
namespace nd = tarvix::pages::nodes;
namespace st = tarvix::state;
using namespace std::chrono_literals;

namespace {

// All three benchmarks deliver one delay per node, 1,000 in a run, and differ in the way a result
// reaches its row: through the delay store and an active controller, through apply() with the full
// row list, or through reset() with that same list. Each run builds its objects with the clock
// stopped and attaches watch(), so the reads that follow a change signal are timed together with
// the change. The row counters show how much of the list each way touches.
constexpr int kNodes = 1000;

std::string nodeName(int i) { return "node-" + std::to_string(i); }

// Reads the rows a change touched, as a list view's delegates would.
void watch(QAbstractItemModel& model) {
  // Captures the model by reference and is copied into both connections, since this local is gone
  // when watch returns. The model is also the sender, so the connections end with it.
  auto readRows = [&model](int first, int last) {
    // Walks the roles as a continuous range of numbers; a role placed outside these two ends would
    // not be read.
    for (int r = first; r <= last; ++r)
      for (int role = nd::NodeListModel::NameRole; role <= nd::NodeListModel::ExitCountryRole; ++role)
        benchmark::DoNotOptimize(model.data(model.index(r, 0), role));
  };
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [readRows](const QModelIndex& a, const QModelIndex& b) { readRows(a.row(), b.row()); });
  // A reset names no rows, so all of them are read again. An empty model gives a last row of -1
  // and the loop does nothing.
  QObject::connect(&model, &QAbstractItemModel::modelReset,
                   [readRows, &model] { readRows(0, model.rowCount() - 1); });
}

void BM_NodeListTakes1000ResultsEvery10ms(benchmark::State& state) {
  tarvix::bench::benchApp();
  std::int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_shared<st::ManualScheduler>();
    st::Container c({st::profilesProvider.overrideWithValue({})}, s);
    f::Group g;
    g.name = "Proxy";
    for (int i = 0; i < kNodes; ++i)
      g.all.push_back(f::Proxy{.name = nodeName(i), .type = "Shadowsocks", .now = std::nullopt});
    c.notifier(st::groupsProvider).setState({g});
    auto svc = std::make_shared<nd::NodeListServices>();
    svc->container = &c;
    svc->scheduler = s.get();
    nd::NodeListHub::instance().install(svc);
    // Taken from the container instead of a fixed string, so the results carry the test URL that
    // its own settings lead to.
    const std::string url = c.read(st::realTestUrlProvider(std::nullopt));
    nd::NodeListController page;
    // Activated before the watchers are attached, so signals from the first fill are neither read
    // nor counted.
    page.setActive(true);
    watch(page.model());
    // Both ends of the range are included, so a signal for row 3 alone adds 1. The sum runs over
    // all rounds and is divided by their number at the end; resets are not part of it.
    QObject::connect(&page.model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) { changed += b.row() - a.row() + 1; });
    state.ResumeTiming();
    for (int i = 0; i < kNodes; ++i) {
      s->advance(10ms);
      // The values run from 40 to 1039, and each node gets its value once per run.
      c.notifier(st::delayDataSourceProvider).setDelay(f::Delay{.name = nodeName(i), .url = url, .value = 40 + i});
    }
    benchmark::DoNotOptimize(page.model().rowCount());
    state.PauseTiming();
    // The services hold raw pointers to this round's container and scheduler, so the page is
    // stopped and the hub emptied before those locals go away.
    page.setActive(false);
    nd::NodeListHub::instance().uninstall();
    state.ResumeTiming();
  }
  state.counters["rows_changed_per_run"] = double(changed) / double(state.iterations());
}
BENCHMARK(BM_NodeListTakes1000ResultsEvery10ms)->Unit(benchmark::kMillisecond);

void BM_ModelApplyOf1000RowsEvery10ms(benchmark::State& state) {
  tarvix::bench::benchApp();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_shared<st::ManualScheduler>();
    std::vector<nd::NodeRow> rows;
    for (int i = 0; i < kNodes; ++i) rows.push_back(nd::NodeRow{.name = nodeName(i), .type = "Shadowsocks"});
    nd::NodeListModel model;
    model.reset(rows);
    watch(model);
    state.ResumeTiming();
    for (int i = 0; i < kNodes; ++i) {
      // Nothing is scheduled here; the step keeps the clock's own cost the same as in the page
      // benchmark.
      s->advance(10ms);
      // Earlier delays stay in the list, so at step i the rows passed differ from the model's in
      // row i alone.
      rows[std::size_t(i)].delay = 40 + i;
      model.apply(rows);
    }
    benchmark::DoNotOptimize(model.rowCount());
  }
  // Follows from the loop, one row for each of the 1,000 results; it is not measured.
  state.counters["rows_changed_per_run"] = double(kNodes);
}
BENCHMARK(BM_ModelApplyOf1000RowsEvery10ms)->Unit(benchmark::kMillisecond);

void BM_BareResetOf1000RowsEvery10ms(benchmark::State& state) {
  tarvix::bench::benchApp();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_shared<st::ManualScheduler>();
    std::vector<nd::NodeRow> rows;
    for (int i = 0; i < kNodes; ++i) rows.push_back(nd::NodeRow{.name = nodeName(i), .type = "Shadowsocks"});
    nd::NodeListModel model;
    model.reset(rows);
    watch(model);
    state.ResumeTiming();
    for (int i = 0; i < kNodes; ++i) {
      s->advance(10ms);
      rows[std::size_t(i)].delay = 40 + i;
      // Passes the same list as the apply() benchmark, but the reset signal makes the watcher read
      // all 1,000 rows for one changed delay.
      model.reset(rows);
    }
    benchmark::DoNotOptimize(model.rowCount());
  }
  // Computed, not counted: 1,000 resets of 1,000 rows make 1,000,000 a run.
  state.counters["rows_rebuilt_per_run"] = double(kNodes) * kNodes;
}
BENCHMARK(BM_BareResetOf1000RowsEvery10ms)->Unit(benchmark::kMillisecond);

}  // namespace
