// Sealing and opening one full Shadowsocks chunk (16383 bytes) in place with
// the cipher layer, against bare OpenSSL EVP calls on the same buffers, and
// libsodium's ChaCha20-Poly1305 and AES-256-GCM (which shadowsocks-libev
// uses) as the other choice of library; our rarer AEADs beside EVP
// AES-256-GCM with their ratios.
#include "transport/shadowsocks/crypto.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <vector>

namespace {

namespace ss = krav::transport::shadowsocks;
constexpr size_t kChunk = 16383;

void BM_SsSealOpen(benchmark::State& state, ss::AeadKind kind) {
  std::vector<uint8_t> key(32, 7), buf(kChunk + 16, 1);
  auto aead = *ss::NewAEAD(kind, key);
  uint8_t nonce[12] = {};
  for (auto _ : state) {
    aead->Seal(nonce, std::span<const uint8_t>(buf.data(), kChunk), buf.data());
    bool ok = aead->Open(nonce, std::span<const uint8_t>(buf.data(), kChunk + 16), buf.data());
    benchmark::DoNotOptimize(ok);
    ++nonce[0];
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk) * 2);
}

void BM_EvpSealOpen(benchmark::State& state, const EVP_CIPHER* cipher) {
  std::vector<uint8_t> key(32, 7), buf(kChunk + 16, 1);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, cipher, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, cipher, nullptr, key.data(), nullptr);
  uint8_t nonce[12] = {};
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), int(kChunk));
    EVP_EncryptFinal_ex(enc, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kChunk);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), int(kChunk));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + kChunk);
    int ok = EVP_DecryptFinal_ex(dec, buf.data() + len, &len);
    benchmark::DoNotOptimize(ok);
    ++nonce[0];
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk) * 2);
}

void BM_SodiumSealOpen(benchmark::State& state, bool aes) {
  if (sodium_init() < 0 || (aes && !crypto_aead_aes256gcm_is_available())) {
    state.SkipWithError("libsodium cannot run it here");
    return;
  }
  std::vector<uint8_t> key(32, 7), buf(kChunk + 16, 1);
  uint8_t nonce[12] = {};
  crypto_aead_aes256gcm_state st;
  if (aes) crypto_aead_aes256gcm_beforenm(&st, key.data());
  for (auto _ : state) {
    uint8_t* tag = buf.data() + kChunk;
    int ok;
    if (aes) {
      crypto_aead_aes256gcm_encrypt_detached_afternm(buf.data(), tag, nullptr, buf.data(), kChunk, nullptr, 0, nullptr,
                                                     nonce, &st);
      ok = crypto_aead_aes256gcm_decrypt_detached_afternm(buf.data(), nullptr, buf.data(), kChunk, tag, nullptr, 0,
                                                          nonce, &st);
    } else {
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag, nullptr, buf.data(), kChunk, nullptr, 0,
                                                         nullptr, nonce, key.data());
      ok = crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), kChunk, tag, nullptr, 0,
                                                              nonce, key.data());
    }
    benchmark::DoNotOptimize(ok);
    ++nonce[0];
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk) * 2);
}

// Our rarer AEADs beside EVP AES-256-GCM, on the same buffer in the same
// iteration: "x_evp" is our rate over EVP's (seal and open of a chunk each).
void BM_RareVsEvp(benchmark::State& state, ss::AeadKind kind, size_t keyLen, const char* goal) {
  std::vector<uint8_t> key(keyLen, 7), buf(kChunk + 16, 1);
  auto aead = *ss::NewAEAD(kind, key);
  std::vector<uint8_t> evpKey(32, 7);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, evpKey.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, evpKey.data(), nullptr);
  uint8_t nonce[32] = {};
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, evp{};
  int len = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    aead->Seal(nonce, std::span<const uint8_t>(buf.data(), kChunk), buf.data());
    bool ok = aead->Open(nonce, std::span<const uint8_t>(buf.data(), kChunk + 16), buf.data());
    auto t1 = clock::now();
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), int(kChunk));
    EVP_EncryptFinal_ex(enc, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kChunk);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), int(kChunk));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + kChunk);
    int evpOk = EVP_DecryptFinal_ex(dec, buf.data() + len, &len);
    auto t2 = clock::now();
    ours += t1 - t0;
    evp += t2 - t1;
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(evpOk);
    ++nonce[0];
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  double bytes = double(state.iterations()) * double(kChunk) * 2;
  state.counters["ours_GBps"] = bytes / std::chrono::duration<double>(ours).count() / 1e9;
  state.counters["evp_GBps"] = bytes / std::chrono::duration<double>(evp).count() / 1e9;
  state.counters["x_evp"] = std::chrono::duration<double>(evp).count() / std::chrono::duration<double>(ours).count();
  state.SetLabel(goal);
}

BENCHMARK_CAPTURE(BM_RareVsEvp, aegis_128l, ss::AeadKind::Aegis128L, 16, "goal x_evp >= 1.2");
BENCHMARK_CAPTURE(BM_RareVsEvp, aegis_256, ss::AeadKind::Aegis256, 32, "goal x_evp >= 0.8");
BENCHMARK_CAPTURE(BM_RareVsEvp, aes_256_gcm_siv, ss::AeadKind::AesGcmSiv, 32, "goal x_evp >= 0.4");
BENCHMARK_CAPTURE(BM_RareVsEvp, aes_128_gcm_siv, ss::AeadKind::AesGcmSiv, 16, "no goal");
BENCHMARK_CAPTURE(BM_RareVsEvp, deoxys_ii_256_128, ss::AeadKind::DeoxysII, 32, "no goal");
BENCHMARK_CAPTURE(BM_RareVsEvp, aez_384, ss::AeadKind::Aez, 48, "no goal");
BENCHMARK_CAPTURE(BM_RareVsEvp, lea_128_gcm, ss::AeadKind::LeaGcm, 16, "no goal");
BENCHMARK_CAPTURE(BM_RareVsEvp, lea_256_gcm, ss::AeadKind::LeaGcm, 32, "no goal");

BENCHMARK_CAPTURE(BM_SodiumSealOpen, aes_256_gcm, true);
BENCHMARK_CAPTURE(BM_SodiumSealOpen, chacha20_poly1305, false);
BENCHMARK_CAPTURE(BM_SsSealOpen, aes_256_gcm, ss::AeadKind::AesGcm);
BENCHMARK_CAPTURE(BM_EvpSealOpen, aes_256_gcm, EVP_aes_256_gcm());
BENCHMARK_CAPTURE(BM_SsSealOpen, chacha20_poly1305, ss::AeadKind::ChaCha20Poly1305);
BENCHMARK_CAPTURE(BM_EvpSealOpen, chacha20_poly1305, EVP_chacha20_poly1305());
BENCHMARK_CAPTURE(BM_SsSealOpen, chacha8_poly1305_ours, ss::AeadKind::ChaCha8Poly1305);
BENCHMARK_CAPTURE(BM_SsSealOpen, xchacha20_poly1305, ss::AeadKind::XChaCha20Poly1305);

}  // namespace
