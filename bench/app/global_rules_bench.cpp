// A drag in the global added rules page with 10,000 rules: the page's move
// (the list published at once, one order key between the new neighbours,
// the moved rule's link written by the database's worker) against a bare
// model move of the same rows. The counter "keys" is the order keys made
// and sent to the database per move: one, the moved rule's.
#include "database/database.hpp"
#include "settings/rules_scripts_qml.hpp"
#include "state/rule_notifiers.hpp"
#include "state/settings_notifiers.hpp"

#include "qt_bench.hpp"

#include <benchmark/benchmark.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <memory>
#include <string>

namespace f = tarvix::foundation;
namespace state = tarvix::state;
namespace database = tarvix::database;

namespace {

constexpr int kRules = 10000;

// Order keys strictly descending, as the page lists them.
std::vector<f::Rule> seedRules() {
  std::vector<f::Rule> rules;
  std::optional<std::string> below;
  std::vector<std::string> keys;
  for (int i = 0; i < kRules; ++i) {
    auto k = state::orderKeyBetween(below, std::nullopt);
    keys.push_back(*k);
    below = *k;
  }
  for (int i = 0; i < kRules; ++i) {
    f::Rule r;
    r.id = i + 1;
    r.value = "DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,DIRECT";
    r.order = keys[std::size_t(kRules - 1 - i)];
    rules.push_back(r);
  }
  return rules;
}

struct World {
  QTemporaryDir dir;
  std::unique_ptr<database::AppDatabase> db;
  std::unique_ptr<state::Container> c;
  std::unique_ptr<tarvix::settings::GlobalRulesController> page;
  World() {
    tarvix::bench::benchApp();
    db = std::make_unique<database::AppDatabase>(
        [p = dir.filePath("database.sqlite").toStdString()] { return krav::Result<std::string>(p); });
    const auto rules = seedRules();
    (void)db->batch([&rules](database::Session& s) -> krav::Status {
               for (const auto& r : rules)
                 if (auto id = database::RulesDao::putRuleLinked(s, r, std::nullopt, std::nullopt); !id)
                   return id.error();
               return {};
             }).get();
    for (const auto& r : rules) (void)db->rulesDao().setGlobalRuleOrder(*r.order, r.id);
    c = std::make_unique<state::Container>(
        std::vector<state::Override>{state::appDatabaseProvider.overrideWithValue(db.get())}, state::makeQtScheduler());
    page = std::make_unique<tarvix::settings::GlobalRulesController>(*c);
    QElapsedTimer t;
    t.start();
    while (page->rules()->count() < kRules && t.elapsed() < 60000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ~World() {
    page.reset();
    c.reset();
    db->close();
  }
};

// One row from the middle to near the top and back, through the page.
void BM_GlobalRulesPageMove(benchmark::State& s) {
  World w;
  if (w.page->rules()->count() != kRules) {
    s.SkipWithError("the rules did not load");
    return;
  }
  std::int64_t moves = 0;
  bool up = true;
  for (auto _ : s) {
    const bool ok = up ? w.page->moveRule(kRules / 2, 10) : w.page->moveRule(10, kRules / 2 + 1);
    benchmark::DoNotOptimize(ok);
    up = !up;
    if (ok) ++moves;
  }
  // Let the worker write what was sent.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  s.counters["keys"] = benchmark::Counter(double(moves), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GlobalRulesPageMove)->Unit(benchmark::kMicrosecond);

// The anchor: the same move in a bare model of the same rows.
class BareRules : public QAbstractListModel {
 public:
  std::vector<f::Rule> rows = seedRules();
  int rowCount(const QModelIndex& = {}) const override { return int(rows.size()); }
  QVariant data(const QModelIndex&, int) const override { return {}; }
  void move(int from, int to) {
    beginMoveRows({}, from, from, {}, to);
    auto moved = rows[std::size_t(from)];
    rows.erase(rows.begin() + from);
    rows.insert(rows.begin() + (from < to ? to - 1 : to), moved);
    endMoveRows();
  }
};

void BM_BareModelMove(benchmark::State& s) {
  tarvix::bench::benchApp();
  BareRules model;
  bool up = true;
  for (auto _ : s) {
    if (up) model.move(kRules / 2, 10);
    else model.move(10, kRules / 2 + 1);
    up = !up;
  }
}
BENCHMARK(BM_BareModelMove)->Unit(benchmark::kMicrosecond);

}  // namespace
