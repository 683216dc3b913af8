// The logs page under 2,000 debug entries a second (interface-thread time
// per entry: the buffer append, the page's handling, its throttled refresh
// with the filter) against a bare BoundedList append of the same entries.
#include "core/timing.hpp"
#include "pages/logs/logs_state.hpp"
#include "state/runtime.hpp"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <memory>
#include <string>
#include <vector>

namespace f = tarvix::foundation;
namespace state = tarvix::state;
using namespace std::chrono_literals;

namespace {

std::vector<f::Log> entries() {
  std::vector<f::Log> out;
  for (int k = 0; k < 4096; ++k)
    out.push_back(f::Log{.logLevel = f::LogLevel::debug,
                         .payload = "[TCP] 192.168.1.20:" + std::to_string(40000 + k) + " --> host" +
                                    std::to_string(k % 300) + ".example.test:443 match DomainSuffix using Proxy",
                         .dateTime = "2026-12-17 10:00:00"});
  return out;
}

// 2,000 entries a second: 500 µs of scheduler time between two, a filter on.
void BM_LogsPageEntry(benchmark::State& s) {
  auto sched = std::make_shared<state::ManualScheduler>();
  state::Container c({}, sched);
  c.notifier(state::logsProvider).setState(f::BoundedList<f::Log>(500));
  tarvix::core::Throttler throttler(*sched);
  tarvix::pages::logs::LogsPageState page(c, throttler, tarvix::pages::logs::afterFrameOn(*sched));
  page.setQuery("example");
  auto& buffer = c.notifier(state::logsProvider);
  const auto events = entries();
  int i = 0;
  for (int k = 0; k < 500; ++k) buffer.appendBounded(events[std::size_t(i++) & 4095]);  // a full buffer
  sched->advance(1s);
  for (auto _ : s) {
    buffer.appendBounded(events[std::size_t(i++) & 4095]);
    sched->advance(500us);
  }
  s.counters["refreshes"] = page.model().resets();
}
BENCHMARK(BM_LogsPageEntry);

void BM_BareBoundedListAppendLog(benchmark::State& s) {
  f::BoundedList<f::Log> list(500);
  const auto events = entries();
  int i = 0;
  for (auto _ : s) list.add(events[std::size_t(i++) & 4095]);
  benchmark::DoNotOptimize(list.size());
}
BENCHMARK(BM_BareBoundedListAppendLog);

}  // namespace
