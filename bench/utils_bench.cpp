// MapHash against libsodium's keyed SipHash (crypto_shorthash) and
// std::hash, over key lengths of the tunnel's queue keys and longer.
#include "common/utils/bps.hpp"
#include "common/utils/hash.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <functional>
#include <string>

namespace {

// Each hash benchmark builds its key once, before the timed loop, so that only the hashing is
// measured, and the key length passed through Arg also gives the bytes per second. The three hash
// families register the same four lengths, which keeps their rows comparable. StringToBps is timed
// apart from them on one fixed string and reports no byte rate.
std::string Key(int64_t len) { return std::string(static_cast<size_t>(len), 'k'); }

void BM_MapHash(benchmark::State& state) {
  const auto key = Key(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(krav::utils::MapHash(key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapHash)->Arg(8)->Arg(21)->Arg(64)->Arg(1024);

void BM_SipHash(benchmark::State& state) {
  const auto key = Key(state.range(0));
  // Only the first key byte is set, the rest are zero: every run hashes under the same key.
  unsigned char k[crypto_shorthash_KEYBYTES] = {1};
  unsigned char out[crypto_shorthash_BYTES];
  for (auto _ : state) {
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SipHash)->Arg(8)->Arg(21)->Arg(64)->Arg(1024);

void BM_StdHash(benchmark::State& state) {
  const auto key = Key(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string>{}(key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdHash)->Arg(8)->Arg(21)->Arg(64)->Arg(1024);

void BM_StringToBps(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(krav::utils::StringToBps("100 Mbps"));
}
BENCHMARK(BM_StringToBps);

}  // namespace
