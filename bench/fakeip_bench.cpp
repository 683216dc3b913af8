// Fake-IP pool: new names per second with the memory store against the
// cache-file store (each look-up of a new name is two writes there).
#include "dns/fakeip.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace krav;

void BM_FakeIPNewNameMemory(benchmark::State& state) {
  auto pool = *dns::fakeip::New({*IpPrefix::Parse("198.18.0.1/16"), 1000, false, nullptr});
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup("n" + std::to_string(i++) + ".example"));
  state.SetItemsProcessed(int64_t(i));
}
BENCHMARK(BM_FakeIPNewNameMemory);

void BM_FakeIPNewNameCacheFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("krav-fakeip-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto file = component::cachefile::CacheFile::Open((dir / "cache.db").string());
    auto pool = *dns::fakeip::New({*IpPrefix::Parse("198.18.0.1/16"), 1000, true, file});
    uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup("n" + std::to_string(i++) + ".example"));
    state.SetItemsProcessed(int64_t(i));
    (void)file->Close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FakeIPNewNameCacheFile);

}  // namespace
