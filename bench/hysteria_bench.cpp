// XPlus on 1,200-byte datagrams (a fresh salt, SHA-256 of key || salt, the
// XOR) beside its anchor: OpenSSL's SHA-256 of the same key and salt in one
// call plus one plain XOR pass over the payload.
#include "transport/hysteria/obfs.hpp"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace krav::transport::hysteria;

const std::string kHyKey = "a fairly ordinary obfuscation key";

void BM_HysteriaXPlusObfuscate(benchmark::State& state) {
  XPlusObfuscator x(kHyKey);
  std::vector<uint8_t> in(1200, 0x5a), out(1216);
  for (auto _ : state) {
    x.Obfuscate(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_HysteriaXPlusObfuscate);

void BM_HysteriaXPlusDeobfuscate(benchmark::State& state) {
  XPlusObfuscator x(kHyKey);
  std::vector<uint8_t> in(1200, 0x5a), wire(1216), out(1200);
  x.Obfuscate(in, wire);
  for (auto _ : state) {
    x.Deobfuscate(wire, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_HysteriaXPlusDeobfuscate);

// The anchor: SHA-256 over key || salt, then one byte-wise XOR pass.
void BM_HysteriaAnchorSha256Xor(benchmark::State& state) {
  std::vector<uint8_t> in(1200, 0x5a), out(1216), material(kHyKey.begin(), kHyKey.end());
  material.resize(kHyKey.size() + 16);
  uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    std::memcpy(material.data() + kHyKey.size(), salt, 16);
    uint8_t d[32];
    SHA256(material.data(), material.size(), d);
    for (size_t i = 0; i < in.size(); ++i) out[16 + i] = in[i] ^ d[i % 32];
    benchmark::DoNotOptimize(out.data());
    salt[0]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_HysteriaAnchorSha256Xor);

}  // namespace
