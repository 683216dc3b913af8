// A settings row's write (the Basic configuration page's IPv6 switch)
// through the model and the holder's updateState, with the debounced save
// listening and the save itself once the burst settles, against a bare copy
// of the record with the field changed.
#include "foundation/core_patch.hpp"
#include "settings/general_settings_qml.hpp"
#include "state/runtime.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"

#include "qt_bench.hpp"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <memory>

namespace f = tarvix::foundation;
namespace state = tarvix::state;
using namespace std::chrono_literals;

namespace {

constexpr int kIpv6Row = 6;

struct World {
  std::shared_ptr<state::ManualScheduler> sched = std::make_shared<state::ManualScheduler>();
  state::Container c{{}, sched};
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  state::SettingsSaver saver{c, prefs, secrets};
  tarvix::settings::GeneralSettingsModel model{c};
};

// Each write restarts the debounce; no save runs inside the loop.
void BM_RowWriteToDebouncedSave(benchmark::State& s) {
  tarvix::bench::benchApp();
  World w;
  bool on = false;
  for (auto _ : s) {
    on = !on;
    w.model.write(kIpv6Row, on);
    w.sched->advance(1ms);
  }
  s.counters["saves"] = double(w.saver.saves());
}
BENCHMARK(BM_RowWriteToDebouncedSave);

// One write and the save 600 ms later (the config JSON into the store).
void BM_RowWriteAndItsSave(benchmark::State& s) {
  tarvix::bench::benchApp();
  World w;
  bool on = false;
  for (auto _ : s) {
    on = !on;
    w.model.write(kIpv6Row, on);
    w.sched->advance(601ms);
  }
  s.counters["saves"] = double(w.saver.saves());
}
BENCHMARK(BM_RowWriteAndItsSave);

void BM_BareRecordCopy(benchmark::State& s) {
  f::VortaConfig record;
  bool on = false;
  for (auto _ : s) {
    on = !on;
    record = record.with(&f::VortaConfig::ipv6, on);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BareRecordCopy);

}  // namespace
