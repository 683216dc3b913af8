// Salamander on 1,200-byte datagrams (a fresh salt, the key from the
// password's absorbed state, the XOR) beside its anchor: libsodium's
// BLAKE2b-256 of the same password and salt in one call plus one plain XOR
// pass over the payload. Gecko's split of a 1,200-byte long-header packet
// and its reassembly beside them.
#include "transport/hysteria2/obfs.hpp"

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace krav::transport::hysteria2;

const std::string kPassword = "a fairly ordinary obfuscation password";

void BM_Hysteria2SalamanderObfuscate(benchmark::State& state) {
  Salamander s(kPassword);
  std::vector<uint8_t> in(1200, 0x5a), out(1208);
  for (auto _ : state) {
    s.Obfuscate(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_Hysteria2SalamanderObfuscate);

void BM_Hysteria2SalamanderDeobfuscate(benchmark::State& state) {
  Salamander s(kPassword);
  std::vector<uint8_t> in(1200, 0x5a), wire(1208), out(1200);
  s.Obfuscate(in, wire);
  for (auto _ : state) {
    s.Deobfuscate(wire, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_Hysteria2SalamanderDeobfuscate);

// The anchor: BLAKE2b over password || salt, then one XOR pass.
void BM_Hysteria2AnchorBlake2bXor(benchmark::State& state) {
  std::vector<uint8_t> in(1200, 0x5a), out(1208), material(kPassword.begin(), kPassword.end());
  material.resize(kPassword.size() + 8);
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    std::memcpy(material.data() + kPassword.size(), salt, 8);
    uint8_t key[32];
    crypto_generichash(key, 32, material.data(), material.size(), nullptr, 0);
    std::memcpy(out.data(), salt, 8);
    for (size_t i = 0; i < in.size(); ++i) out[8 + i] = in[i] ^ key[i % 32];
    benchmark::DoNotOptimize(out.data());
    ++salt[0];
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_Hysteria2AnchorBlake2bXor);

void BM_Hysteria2GeckoLongHeader(benchmark::State& state) {
  Gecko tx(kPassword, {512, 1200}), rx(kPassword, {512, 1200});
  std::vector<uint8_t> pkt(1200, 0x33), buf, out(1500);
  pkt[0] = 0xc3;
  std::vector<size_t> lens;
  for (auto _ : state) {
    tx.Encode(pkt, buf, lens);
    size_t at = 0;
    for (size_t l : lens) {
      benchmark::DoNotOptimize(rx.Decode(std::span<const uint8_t>(buf.data() + at, l), "10.0.0.1:443", out));
      at += l;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_Hysteria2GeckoLongHeader);

}  // namespace
