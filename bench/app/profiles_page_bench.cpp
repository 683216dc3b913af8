// The profiles page's model with 200 profiles while update-all results
// arrive (each result: the row's busy flag on, the updated profile stored,
// the flag off), with a view's reads of what changed, against a bare model
// that resets and is read whole on every result.
#include "pages/profiles/profiles_qml.hpp"
#include "state/families.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QCoreApplication>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace f = tarvix::foundation;
namespace state = tarvix::state;
using tarvix::pages::profiles::ProfilesModel;
using namespace std::chrono_literals;

namespace {

constexpr int kProfiles = 200;

std::vector<f::Profile> profiles() {
  std::vector<f::Profile> out;
  for (int i = 0; i < kProfiles; ++i) {
    f::Profile p;
    p.id = 1000 + i;
    p.label = "Subscription " + std::to_string(i);
    p.url = "https://sub.example.test/" + std::to_string(i) + "?token=x";
    p.autoUpdateDuration = 24h;
    p.lastUpdateDate = f::DateTime::fromMicros(1'700'000'000'000'000);
    p.subscriptionInfo = f::SubscriptionInfo{};
    out.push_back(p);
  }
  return out;
}

// What a view reads of a row it redraws.
int readRow(const QAbstractItemModel& m, int row) {
  const QModelIndex at = m.index(row, 0);
  int n = m.data(at, ProfilesModel::LabelRole).toString().size();
  n += m.data(at, ProfilesModel::TimeTextRole).toString().size();
  n += m.data(at, ProfilesModel::IsUpdatingRole).toBool();
  return n;
}

void ensureApp() {
  static int argc = 1;
  static char name[] = "tarvix_profiles_page_bench";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

void BM_ProfilesModelUpdateAll(benchmark::State& st) {
  ensureApp();
  state::Container c({}, std::make_shared<state::ManualScheduler>());
  ProfilesModel model;
  model.attach(&c);
  auto list = profiles();
  c.notifier(state::profilesProvider).setState(list);
  long reads = 0;
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
    for (int r = a.row(); r <= b.row(); ++r) reads += readRow(model, r);
  });
  std::int64_t stamp = 1'700'000'000'000'000;
  const bool flags = st.range(0) != 0;
  for (auto _ : st) {
    for (int i = 0; i < kProfiles; ++i) {
      const std::string key = "profile_" + std::to_string(list[i].id);
      if (flags) c.notifier(state::isUpdatingProvider(key)).setState(true);
      list[i] = list[i].with(&f::Profile::lastUpdateDate, std::optional<f::DateTime>(f::DateTime::fromMicros(++stamp)));
      c.notifier(state::profilesProvider).setState(list);
      if (flags) c.notifier(state::isUpdatingProvider(key)).setState(false);
    }
  }
  benchmark::DoNotOptimize(reads);
  st.counters["resets"] = model.resets();
  st.SetItemsProcessed(st.iterations() * kProfiles);
}
// Arg 1: each result with its busy flag on and off (as updateProfile does);
// 0: the stored profiles alone.
BENCHMARK(BM_ProfilesModelUpdateAll)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The anchor: a bare list model that resets on every result and is read
// whole by its view (what a reset costs a GridView: every delegate's
// roles read again).
class BareModel : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(rows.size()); }
  QVariant data(const QModelIndex& i, int role) const override {
    const auto& p = rows[static_cast<std::size_t>(i.row())];
    if (role == ProfilesModel::LabelRole) return QString::fromStdString(p.displayLabel());
    if (role == ProfilesModel::TimeTextRole) return QString::number(p.lastUpdateDate->micros());
    return false;
  }
  void reset(std::vector<f::Profile> next) {
    beginResetModel();
    rows = std::move(next);
    endResetModel();
  }
  std::vector<f::Profile> rows;
};

void BM_BareModelReset(benchmark::State& st) {
  ensureApp();
  // The same path for the results: stored in the same provider, the model
  // told by the same listener; it resets instead of finding the row.
  state::Container c({}, std::make_shared<state::ManualScheduler>());
  BareModel model;
  auto list = profiles();
  auto sub = c.listen(state::profilesProvider,
                      state::Listener<std::vector<f::Profile>>(
                          [&](const auto&, const std::vector<f::Profile>& next) { model.reset(next); }),
                      true);
  c.notifier(state::profilesProvider).setState(list);
  long reads = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] {
    for (int r = 0; r < model.rowCount(); ++r) reads += readRow(model, r);
  });
  std::int64_t stamp = 1'700'000'000'000'000;
  for (auto _ : st) {
    for (int i = 0; i < kProfiles; ++i) {
      list[i] = list[i].with(&f::Profile::lastUpdateDate, std::optional<f::DateTime>(f::DateTime::fromMicros(++stamp)));
      c.notifier(state::profilesProvider).setState(list);
    }
  }
  benchmark::DoNotOptimize(reads);
  st.SetItemsProcessed(st.iterations() * kProfiles);
}
BENCHMARK(BM_BareModelReset)->Unit(benchmark::kMillisecond);

}  // namespace
