// The connections page's list under its once-a-second refresh: 5,000
// connections whose byte counts moved, taken by the model (rows changed in
// place) against a bare model reset of the same rows; and the search over
// 5,000 connections (the page filters on every refresh) against a bare
// substring scan of the same fields.
#include "pages/connections/connection_text.hpp"
#include "pages/connections/connections_state.hpp"

#include "qt_bench.hpp"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <string>
#include <vector>

namespace f = tarvix::foundation;
namespace pc = tarvix::pages::connections;

namespace {

constexpr int kConnections = 5000;

f::TrackerInfo tracker(int i, int round) {
  f::TrackerInfo t;
  t.id = "7c4a8d09-ca37-4b7e-9b1e-" + std::to_string(100000000000 + i);
  t.upload = 1024 * i + round * 512;
  t.download = 4096 * i + round * 2048;
  t.metadata.network = "tcp";
  t.metadata.host = "host" + std::to_string(i % 300) + ".example.test";
  t.metadata.destinationIP = "203.0.113." + std::to_string(i % 250);
  t.metadata.destinationPort = "443";
  t.metadata.process = "firefox";
  t.chains = {"Proxy", "HK 01"};
  t.rule = "DomainSuffix";
  return t;
}

std::vector<f::TrackerInfo> snapshot(int round) {
  std::vector<f::TrackerInfo> out;
  out.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) out.push_back(tracker(i, round));
  return out;
}

void BM_ModelRefresh5000(benchmark::State& state) {
  tarvix::bench::benchApp();
  pc::TrackerInfoListModel model;
  model.setItems(snapshot(0));
  const auto a = snapshot(1), b = snapshot(2);
  bool flip = false;
  for (auto _ : state) {
    model.setItems(flip ? a : b);
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_ModelRefresh5000)->Unit(benchmark::kMillisecond);

void BM_BareModelReset5000(benchmark::State& state) {
  tarvix::bench::benchApp();
  tarvix::bench::ResetModel<f::TrackerInfo> model;
  model.setItems(snapshot(0));
  const auto a = snapshot(1), b = snapshot(2);
  bool flip = false;
  for (auto _ : state) {
    model.setItems(flip ? a : b);
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_BareModelReset5000)->Unit(benchmark::kMillisecond);

void BM_Filter5000(benchmark::State& state) {
  f::TrackerInfosState s;
  s.trackerInfos = snapshot(0);
  s.query = " Host29 ";
  for (auto _ : state) {
    auto kept = pc::filteredTrackerInfos(s);
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_Filter5000)->Unit(benchmark::kMicrosecond);

// The same fields lower-cased and searched with std::string::find, copies
// of the kept records made as the filter makes them.
void BM_BareSubstringScan5000(benchmark::State& state) {
  const auto list = snapshot(0);
  const std::string q = "host29";
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  for (auto _ : state) {
    std::vector<f::TrackerInfo> kept;
    for (const auto& t : list) {
      std::string chains;
      for (const auto& c : t.chains) chains += c;
      if (lower(t.metadata.network).find(q) != std::string::npos ||
          lower(t.metadata.host).find(q) != std::string::npos ||
          lower(t.metadata.destinationIP).find(q) != std::string::npos ||
          lower(t.metadata.process).find(q) != std::string::npos || lower(chains).find(q) != std::string::npos)
        kept.push_back(t);
    }
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_BareSubstringScan5000)->Unit(benchmark::kMicrosecond);

}  // namespace
