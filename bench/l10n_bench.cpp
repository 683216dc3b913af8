// The app's text lookups: a cached simple and a parametrised accessor
// against a bare hash-map find of the key, and each table's first-use build.
#include "l10n/l10n_delegate.hpp"
#include "l10n/message_lookup.hpp"
#include "l10n/message_table.hpp"

#include <benchmark/benchmark.h>

#include <string_view>
#include <unordered_map>

namespace {

using namespace tarvix::l10n;

// Times the generated text accessors under a chosen locale. The accessor benchmarks go through
// loadLocale before their loop: it clears the loading state left by the previous benchmark and
// loads the named locale. The L10n object is built without arguments, so the locale reaches it
// only through that shared state, and the load has to come first.
void loadLocale(const char* name) {
  testing::resetLoading();
  load(*parseLocale(std::string_view(name)));
}

void BM_L10nSimpleAccessor(benchmark::State& state, const char* locale) {
  loadLocale(locale);
  L10n l10n;
  for (auto _ : state) benchmark::DoNotOptimize(l10n.panelOnlineStore());
}
BENCHMARK_CAPTURE(BM_L10nSimpleAccessor, en, "en");
BENCHMARK_CAPTURE(BM_L10nSimpleAccessor, ru, "ru");
BENCHMARK_CAPTURE(BM_L10nSimpleAccessor, de_DE_fallback, "de_DE");

void BM_L10nParametrisedAccessor(benchmark::State& state, const char* locale) {
  loadLocale(locale);
  L10n l10n;
  for (auto _ : state) benchmark::DoNotOptimize(l10n.panelSearchResults(3, 40));
}
BENCHMARK_CAPTURE(BM_L10nParametrisedAccessor, en, "en");
BENCHMARK_CAPTURE(BM_L10nParametrisedAccessor, ru, "ru");

void BM_L10nPluralAccessor(benchmark::State& state, const char* locale) {
  loadLocale(locale);
  L10n l10n;
  // Under the CLDR plural rules 21 is "one" in Russian but "other" in English, so the two runs ask
  // for different plural categories.
  for (auto _ : state) benchmark::DoNotOptimize(l10n.daysAgo(21));
}
BENCHMARK_CAPTURE(BM_L10nPluralAccessor, en, "en");
BENCHMARK_CAPTURE(BM_L10nPluralAccessor, ru, "ru");

// The floor: one find of the key in a map of the English table's keys.
void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<std::string_view, const Message*> map;
  // The map borrows its keys and pointers from the table, which tableDataEn returns by reference.
  for (const Message& m : tableDataEn().messages) map.emplace(m.key, &m);
  std::string_view key = "panelOnlineStore";
  for (auto _ : state) {
    // Makes the compiler assume the key may have changed, so the hash is not computed once and
    // reused.
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(map.find(key));
  }
}
BENCHMARK(BM_UnorderedMapFind);

void BM_TableFirstUseBuild(benchmark::State& state, const TableData& (*data)()) {
  // Construction and destruction of the table both fall inside the timed loop.
  for (auto _ : state) {
    LocaleMessageLookup table(data());
    benchmark::DoNotOptimize(table.size());
  }
}
BENCHMARK_CAPTURE(BM_TableFirstUseBuild, en, &tableDataEn);
BENCHMARK_CAPTURE(BM_TableFirstUseBuild, ja, &tableDataJa);
BENCHMARK_CAPTURE(BM_TableFirstUseBuild, ru, &tableDataRu);
BENCHMARK_CAPTURE(BM_TableFirstUseBuild, zh_CN, &tableDataZhCn);

}  // namespace
