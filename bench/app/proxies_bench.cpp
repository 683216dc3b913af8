// The proxies page's cards while a bulk delay test's 500 results arrive one
// by one: the model changes only the row whose delay moved, against a bare
// model reset of the same 500 rows per result. A reset makes every view
// rebuild all its delegates; the row change rebuilds one.
#include "pages/proxies/proxies_model.hpp"

#include "qt_bench.hpp"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <string>
#include <vector>

namespace f = tarvix::foundation;
namespace px = tarvix::pages::proxies;

namespace {

constexpr int kNodes = 500;

std::vector<px::CardView> cards() {
  std::vector<px::CardView> out;
  for (int i = 0; i < kNodes; ++i) {
    px::CardView c;
    c.proxy = f::Proxy{.name = "node-" + std::to_string(i), .type = "Shadowsocks", .now = std::nullopt};
    c.desc = "Shadowsocks";
    c.delay = 0;  // testing
    out.push_back(std::move(c));
  }
  return out;
}

void BM_CardsApply500Results(benchmark::State& state) {
  tarvix::bench::benchApp();
  std::int64_t changed = 0;
  for (auto _ : state) {
    px::ProxyCardsModel model;
    auto shown = cards();
    model.reset(shown);
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
      changed += b.row() - a.row() + 1;
    });
    for (int i = 0; i < kNodes; ++i) {
      shown[std::size_t(i)].delay = 40 + i;
      model.apply(shown);
    }
    benchmark::DoNotOptimize(model.rowCount());
  }
  state.counters["rows_changed_per_run"] = double(changed) / double(state.iterations());
}
BENCHMARK(BM_CardsApply500Results)->Unit(benchmark::kMillisecond);

void BM_BareReset500Results(benchmark::State& state) {
  tarvix::bench::benchApp();
  for (auto _ : state) {
    tarvix::bench::ResetModel<px::CardView> model;
    auto shown = cards();
    model.setItems(shown);
    for (int i = 0; i < kNodes; ++i) {
      shown[std::size_t(i)].delay = 40 + i;
      model.setItems(shown);
    }
    benchmark::DoNotOptimize(model.rowCount());
  }
  state.counters["rows_rebuilt_per_run"] = double(kNodes) * kNodes;
}
BENCHMARK(BM_BareReset500Results)->Unit(benchmark::kMillisecond);

}  // namespace
