/*
 * Computes MD5 and SHA-1 digests, their HMACs, and a repeatable 64-bit number sequence. The hash
 * functions all end in one digest template that reuses a per-thread context, and an HMAC is two
 * such digests in a row. The generator is separate and needs seeding first: from an all-zero state
 * it yields only zeros.
 */
#include "transport/ssr/tools.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace krav::transport::ssr::tools {

namespace {

struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: the by-name lookups of the one-shot calls cost more than
// hashing a packet.
const EVP_MD* md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

EVP_MD_CTX* threadCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// N has to equal the digest size of md (16 for MD5, 20 for SHA-1), because the final call writes
// the full digest into out.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::array<uint8_t, N> out{};
  EVP_MD_CTX* c = threadCtx();
  unsigned int len = 0;
  EVP_DigestInit_ex(c, md, nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), &len);
  return out;
}

// RFC 2104 over a 64-byte block (MD5 and SHA-1 both).
template <size_t N>
std::array<uint8_t, N> hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t k0[64] = {};
  // A 65-byte key becomes its digest followed by zeros; a 64-byte key is used as it is.
  if (key.size() > 64) {
    auto d = digest<N>(md, key);
    std::memcpy(k0, d.data(), N);
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k0[i] ^ 0x36;
  auto inner = digest<N>(md, pad, data);
  for (int i = 0; i < 64; ++i) pad[i] = k0[i] ^ 0x5c;
  return digest<N>(md, pad, inner);
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  // Going from p[7] down leaves p[0] in the lowest byte: 01 02 and six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<16>(md5(), key, data);
}
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<20>(sha1(), key, data);
}
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) { return digest<16>(md5(), data); }
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) { return digest<20>(sha1(), data); }

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  uint8_t b[16] = {};
  // Input shorter than 16 bytes leaves the rest of the state zero.
  std::memcpy(b, bin.data(), std::min<size_t>(16, bin.size()));
  s0_ = le64(b);
  s1_ = le64(b + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<uint8_t> bin, size_t length) {
  // Needs at least two bytes in bin; a length of 300 is stored as 2C 01.
  bin[0] = uint8_t(length);
  bin[1] = uint8_t(length >> 8);
  InitFromBin(bin);
  for (int i = 0; i < 4; ++i) Next();
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s0_, y = s1_;
  s0_ = y;
  x ^= x << 23;
  s1_ = x ^ y ^ (x >> 17) ^ (y >> 26);
  // Here y is the old s1_. From s0_ = 1 and s1_ = 0, the new s1_ and the result are both 0x800041.
  return s1_ + y;
}

}  // namespace krav::transport::ssr::tools
