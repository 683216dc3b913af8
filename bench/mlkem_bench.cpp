// ML-KEM-768 operations per second, the X25519MLKEM768 client round, and an
// HPKE seal of 1 KiB (the size of an ECH inner hello).
#include "component/ech/hpke.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

namespace mlkem = krav::component::tls::mlkem768;
namespace hpke = krav::component::ech::hpke;

// Times key encapsulation and HPKE sealing, each split so that one benchmark covers one stage.
// Fixed seeds and messages make the ML-KEM inputs repeatable, and whatever a stage needs from an
// earlier one is prepared before its loop. The hybrid round instead runs all three steps inside
// the loop, each feeding the next. The HPKE pair differs in where the setup sits: inside the loop
// in one, before it in the other.
std::array<uint8_t, mlkem::kSeedSize> Seed() {
  std::array<uint8_t, mlkem::kSeedSize> s;
  // The cast keeps the low eight bits: i = 9 gives 286, stored as 30.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 31 + 7);
  return s;
}

void BM_MlKem768KeyGen(benchmark::State& state) {
  auto seed = Seed();
  for (auto _ : state) {
    auto kp = mlkem::KeyGen(seed);
    benchmark::DoNotOptimize(kp.ek.data());
    // Changes the input on each pass; the byte wraps, so 256 different seeds take turns.
    seed[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  auto kp = mlkem::KeyGen(Seed());
  std::array<uint8_t, mlkem::kMessageSize> m{};
  for (auto _ : state) {
    auto enc = mlkem::Encaps(kp.ek, m);
    benchmark::DoNotOptimize(enc->ss.data());
    m[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  auto kp = mlkem::KeyGen(Seed());
  std::array<uint8_t, mlkem::kMessageSize> m{};
  // The ciphertext is made for the same key pair that opens it, and is reused on every pass.
  auto enc = mlkem::Encaps(kp.ek, m);
  for (auto _ : state) {
    auto ss = mlkem::Decaps(kp.dk, enc->ct);
    benchmark::DoNotOptimize(ss->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Decaps);

// Key share, server answer and client secret: one hybrid handshake's KEM work.
void BM_X25519MLKEM768Round(benchmark::State& state) {
  for (auto _ : state) {
    auto client = krav::component::tls::NewX25519MLKEM768ClientKey();
    auto server = krav::component::tls::X25519MLKEM768Encapsulate(client->share);
    // The client's key object is needed again here: the secret comes from its private part and the
    // server's share.
    auto secret = krav::component::tls::X25519MLKEM768Decapsulate(*client, server->share);
    benchmark::DoNotOptimize(secret->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519MLKEM768Round);

// Setup and one seal, as an ECH client does per connection.
void BM_HpkeSetupAndSeal1KiB(benchmark::State& state) {
  hpke::Suite suite{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256,
                    static_cast<hpke::AeadId>(state.range(0))};
  // The recipient's key pair is made once; only the sender's work is timed.
  auto r = hpke::GenerateKeyPair();
  std::vector<uint8_t> info(40, 1), aad(200, 2), pt(1024, 3);
  for (auto _ : state) {
    auto s = hpke::SetupBaseS(suite, r->publicKey, info);
    auto ct = s->context.Seal(aad, pt);
    benchmark::DoNotOptimize(ct->data());
  }
  // Counts the 1,024 plaintext bytes only, not the 200 bytes of associated data or the tag.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pt.size()));
}
BENCHMARK(BM_HpkeSetupAndSeal1KiB)->Arg(1)->Arg(2)->Arg(3);

// Seal alone on an established context.
void BM_HpkeSeal1KiB(benchmark::State& state) {
  hpke::Suite suite{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256,
                    static_cast<hpke::AeadId>(state.range(0))};
  auto r = hpke::GenerateKeyPair();
  auto s = hpke::SetupBaseS(suite, r->publicKey, {});
  std::vector<uint8_t> aad(200, 2), pt(1024, 3);
  for (auto _ : state) {
    // HPKE derives each nonce from a sequence number in the context, so repeated seals of the same
    // plaintext still use distinct nonces.
    auto ct = s->context.Seal(aad, pt);
    benchmark::DoNotOptimize(ct->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pt.size()));
}
BENCHMARK(BM_HpkeSeal1KiB)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
