// The OpenVPN data channel: 1,400-byte packets sealed (Encrypt) and opened
// (Decrypt) with AES-256-GCM, against bare EVP AES-256-GCM sealing and
// opening the same sizes on the same buffers.
#include "transport/openvpn/data_channel.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

using namespace krav::transport::openvpn;

// Measures what the data channel costs beyond the cipher itself. The channel benchmarks build
// their ends from the same key material, mirrored for the receiver, and time one direction each.
// The bare benchmarks repeat the matching cipher steps with OpenSSL directly, including the buffer
// allocation or copy, so the difference between a pair is the channel's own work. All rates count
// payload bytes only.
constexpr size_t kPacket = 1400;

KeyMaterial keys(bool mirrored) {
  KeyMaterial k{std::vector<uint8_t>(32, 1), std::vector<uint8_t>(64, 2), std::vector<uint8_t>(32, 3),
                std::vector<uint8_t>(64, 4)};
  // The receiving end needs the pairs exchanged: the key one side sends with is the key the other
  // side receives with.
  if (mirrored) {
    std::swap(k.SendCipherKey, k.RecvCipherKey);
    std::swap(k.SendHMACKey, k.RecvHMACKey);
  }
  return k;
}

void BM_OpenVPNEncrypt(benchmark::State& state) {
  auto d = *DataChannel::New(keys(false), "AES-256-GCM", "", 0);
  std::vector<uint8_t> p(kPacket, 0x5a);
  for (auto _ : state) {
    auto out = d->Encrypt(p);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_OpenVPNEncrypt);

void BM_OpenVPNDecrypt(benchmark::State& state) {
  auto tx = *DataChannel::New(keys(false), "AES-256-GCM", "", 0);
  auto rx = *DataChannel::New(keys(true), "AES-256-GCM", "", 0);
  std::vector<uint8_t> p(kPacket, 0x5a);
  // Sealed ahead in batches (ids must rise), opened in place on a copy.
  std::vector<std::vector<uint8_t>> sealed(256);  // warm in cache, as the anchor's one buffer
  std::vector<uint8_t> work;
  // Starting at the end makes the first pass fill the batch.
  size_t i = sealed.size();
  for (auto _ : state) {
    if (i == sealed.size()) {
      // Sealing is kept out of the measured time; it happens once per 256 opened packets.
      state.PauseTiming();
      // The same sender serves all batches, so packet ids go on rising from one batch to the next.
      // Replaying the first batch would break that order.
      for (auto& s : sealed) s = *tx->Encrypt(p);
      i = 0;
      state.ResumeTiming();
    }
    // Opening works in place, so it gets a copy; after the first pass the assignment can reuse the
    // buffer's capacity.
    work = sealed[i++];
    auto out = rx->Decrypt(work);
    if (!out) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_OpenVPNDecrypt);

// The anchor: one EVP context, a fresh output buffer per seal as Encrypt
// makes, in-place opening of a copy as Decrypt does.
void BM_OpenVPNBareEVPSeal(benchmark::State& state) {
  std::vector<uint8_t> key(32, 1), p(kPacket, 0x5a);
  uint8_t nonce[12] = {}, ad[8] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Sets cipher and key once. The call inside the loop passes only a nonce, which keeps the
  // expanded key.
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  uint32_t id = 0;
  for (auto _ : state) {
    // Eight leading bytes, the 16-byte tag at offset 8, then the ciphertext at offset 24: 1,424
    // bytes in total.
    std::vector<uint8_t> out(4 + 4 + 16 + kPacket);
    ++id;
    // GCM needs a new nonce for every seal under one key, so the counter is copied into its first
    // four bytes.
    std::memcpy(nonce, &id, 4);
    int n = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    // A null output pointer marks the input as associated data, which has to go in before the
    // payload.
    EVP_EncryptUpdate(c, nullptr, &n, ad, 8);
    EVP_EncryptUpdate(c, out.data() + 24, &n, p.data(), kPacket);
    EVP_EncryptFinal_ex(c, out.data() + 24 + kPacket, &n);
    // The tag exists only after the final call, so it is fetched last and written in front of the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 8);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_OpenVPNBareEVPSeal);

void BM_OpenVPNBareEVPOpen(benchmark::State& state) {
  // Here the tag follows the ciphertext, at offset 1,400.
  std::vector<uint8_t> key(32, 1), p(kPacket, 0x5a), sealed(kPacket + 16);
  uint8_t nonce[12] = {}, ad[8] = {};
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  EVP_EncryptUpdate(e, nullptr, &n, ad, 8);
  EVP_EncryptUpdate(e, sealed.data(), &n, p.data(), kPacket);
  EVP_EncryptFinal_ex(e, sealed.data() + kPacket, &n);
  EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kPacket);
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::vector<uint8_t> work;
  for (auto _ : state) {
    work = sealed;
    // Must be the nonce and associated data used for sealing, or the tag check fails.
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(c, nullptr, &n, ad, 8);
    EVP_DecryptUpdate(c, work.data(), &n, work.data(), kPacket);
    // The expected tag has to be set before the final call, which returns 1 only if it matches.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, work.data() + kPacket);
    if (EVP_DecryptFinal_ex(c, work.data() + kPacket, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_OpenVPNBareEVPOpen);

}  // namespace
