/*
 * Wraps the crypto calls of OpenSSL and libsodium in functions over spans and fixed arrays, so
 * that a handshake can chain them without handling library contexts. Hashing and MACs run on
 * OpenSSL's BLAKE2s, key derivation is built on Hmac, and key agreement and the AEADs go to
 * libsodium. Seal and XSeal put the tag right behind the ciphertext, and Open and XOpen expect
 * that same layout. Between calls nothing is kept but the looked-up algorithms and the once-only
 * libsodium set-up.
 */
#include "transport/wireguard/noise.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace krav::transport::wireguard {

namespace {

const EVP_MD* blake2s() {
  static const EVP_MD* md = EVP_blake2s256();
  return md;
}

EVP_MAC* blake2sMac() {
  // Fetched once and kept for the life of the process, as a fetch searches the providers each
  // time.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

void sodiumInit() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sodium_init(); });
}

// The first four bytes are zero and the counter follows in little-endian order: counter 0x0102
// gives nonce[4] = 0x02, nonce[5] = 0x01 and zeros elsewhere.
void nonceOf(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

Key Hash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, blake2s(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
  size_t size = out.size();
  // The output size has to be set before the MAC runs: BLAKE2s mixes it into its state, so a
  // 16-byte MAC is not the first half of a 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Key out{};
  unsigned n = 0;
  HMAC(blake2s(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// Each output is an HMAC under t0 of the output before it and a counter byte (1, 2, 3). t3 is
// filled only when t2 is given too. ck is read once, before any output is written, so t1 may point
// at ck itself.
void Kdf(const Key& ck, std::span<const uint8_t> input, Key* t1, Key* t2, Key* t3) {
  Key t0 = Hmac(ck, input);
  uint8_t one = 1;
  Key k1 = Hmac(t0, {&one, 1});
  if (t2) {
    uint8_t buf[33];
    std::memcpy(buf, k1.data(), 32);
    buf[32] = 2;
    Key k2 = Hmac(t0, buf);
    if (t3) {
      std::memcpy(buf, k2.data(), 32);
      buf[32] = 3;
      *t3 = Hmac(t0, buf);
    }
    *t2 = k2;
  }
  *t1 = k1;
  Wipe(t0);
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // Clamping: the low three bits are cleared, the top bit is cleared and the one below it set. A
  // first byte of 0xff becomes 0xf8, a last byte of 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& priv) {
  sodiumInit();
  Key pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

bool SharedSecret(const Key& priv, const Key& pub, Key& out) {
  sodiumInit();
  // libsodium returns non-zero when the result is all zeros; out is not a usable key then.
  return crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) == 0;
}

void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          uint8_t* out) {
  uint8_t nonce[12];
  nonceOf(counter, nonce);
  unsigned long long maclen = 0;
  // The tag lands at out + plain.size(). A counter must not repeat under one key, since the nonce
  // is made from it alone.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), &maclen, plain.data(), plain.size(),
                                                     ad.data(), ad.size(), nullptr, nonce, key.data());
}

bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          uint8_t* out) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid: n is 0 and only the tag
  // is checked.
  if (sealed.size() < kTagSize) return false;
  uint8_t nonce[12];
  nonceOf(counter, nonce);
  size_t n = sealed.size() - kTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n, sealed.data() + n,
                                                            ad.data(), ad.size(), nonce, key.data()) == 0;
}

void XSeal(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> plain, std::span<const uint8_t> ad,
           uint8_t* out) {
  unsigned long long maclen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), &maclen, plain.data(), plain.size(),
                                                      ad.data(), ad.size(), nullptr, nonce, key.data());
}

bool XOpen(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
           uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  size_t n = sealed.size() - kTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n, sealed.data() + n,
                                                             ad.data(), ad.size(), nonce, key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  sodiumInit();
  randombytes_buf(out.data(), out.size());
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are compared first, because sodium_memcmp reads a.size() bytes from both; only the
  // contents are compared in constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// sodium_memzero is used because a plain memset of memory about to die may be optimised away.
void Wipe(std::span<uint8_t> b) { sodium_memzero(b.data(), b.size()); }

Tai64n Timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // TAI64 labels count from 2^62, and the further 10 is the offset of TAI from UTC at the 1970
  // epoch. Both parts are written big-endian, so comparing stamps byte by byte orders them by
  // time.
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(ns / 1000000000);
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000);
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace krav::transport::wireguard
