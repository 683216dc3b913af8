// Cost of log calls: a filtered-out call with nobody listening should be two
// relaxed loads; with a subscriber the message is built and queued (or
// dropped once the subscriber's queue is full).
#include "common/log/log.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace krav::log;

void BM_FilteredOutNoSubscriber(benchmark::State& state) {
  SetLevel(LogLevel::ERROR);
  int i = 0;
  for (auto _ : state) Debugln("dial {} via {}: {}", "example.com:443", "proxy", ++i);
  SetLevel(LogLevel::INFO);
}
BENCHMARK(BM_FilteredOutNoSubscriber);

void BM_FilteredOutDrainedSubscriber(benchmark::State& state) {
  SetLevel(LogLevel::ERROR);
  auto sub = Subscribe();
  int i = 0;
  for (auto _ : state) {
    Debugln("dial {} via {}: {}", "example.com:443", "proxy", ++i);
    benchmark::DoNotOptimize(sub->TryPop());
  }
  UnSubscribe(sub);
  SetLevel(LogLevel::INFO);
}
BENCHMARK(BM_FilteredOutDrainedSubscriber);

void BM_FilteredOutFullSubscriber(benchmark::State& state) {
  SetLevel(LogLevel::ERROR);
  auto sub = Subscribe();
  int i = 0;
  for (auto _ : state) Debugln("dial {} via {}: {}", "example.com:443", "proxy", ++i);
  state.counters["dropped"] = static_cast<double>(sub->Dropped());
  UnSubscribe(sub);
  SetLevel(LogLevel::INFO);
}
BENCHMARK(BM_FilteredOutFullSubscriber);

void BM_ConsoleLine(benchmark::State& state) {
  SetOutput([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  int i = 0;
  for (auto _ : state) Infoln("dial {} via {}: \"{}\"", "example.com:443", "proxy", ++i);
  SetOutput(nullptr);
}
BENCHMARK(BM_ConsoleLine);

}  // namespace
