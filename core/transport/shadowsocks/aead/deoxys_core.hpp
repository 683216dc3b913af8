// Deoxys-II-256-128 (Deoxys v1.43): Deoxys-BC-384 with the key as the two
// LFSR words of the tweakey (their round words with the round constants are
// the schedule, made once per key) and the block's tweak as the third,
// only permuted; then the Deoxys-II mode: the tag over the associated data
// and the message under domain-separated tweaks, and the message in a
// counter mode keyed by the tag.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krav::transport::shadowsocks::aead::deoxys {

inline constexpr int kRounds = 16;
struct Schedule {
  uint8_t k[kRounds + 1][16];
};
void MakeSchedule(const uint8_t key[32], Schedule& s);

static constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

// Tweak prefixes of the mode.
enum : uint8_t { kMsg = 0x00, kTag = 0x10, kAd = 0x20, kMsgLast = 0x40, kAdLast = 0x60 };

template <class O>
struct Cipher {
  using V = typename O::Vec;
  V k[kRounds + 1];
  V h;

  explicit Cipher(const Schedule& s) {
    for (int i = 0; i <= kRounds; ++i) k[i] = O::load(s.k[i]);
    h = O::load(kH);
  }

  // The tweak prefix || i: the prefix in the first byte, i big-endian in
  // the last eight.
  static V indexTweak(uint8_t prefix, uint64_t i) { return O::words(prefix, __builtin_bswap64(i)); }

  // N blocks at once (a count the compiler unrolls, so that they stay in
  // registers), each under its tweak; s in and out.
  template <int N>
  void enc(V* tw, V* s) const {
    for (int j = 0; j < N; ++j) s[j] = O::x(s[j], O::x(k[0], tw[j]));
#pragma GCC unroll 16
    for (int r = 1; r <= kRounds; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < N; ++j) {
        tw[j] = O::shuf(tw[j], h);
        s[j] = O::aesenc(s[j], O::x(k[r], tw[j]));
      }
    }
  }

  // XOR of E(prefix || i, block i) over the whole blocks, and of the padded
  // last block under the last prefix.
  V absorb(V acc, const uint8_t* p, size_t n, uint8_t full, uint8_t last) const {
    size_t blocks = n / 16, i = 0;
    for (; i + 4 <= blocks; i += 4) {
      V tw[4], s[4];
      for (int j = 0; j < 4; ++j) tw[j] = indexTweak(full, i + size_t(j)), s[j] = O::load(p + 16 * (i + size_t(j)));
      enc<4>(tw, s);
      acc = O::x(acc, O::x(O::x(s[0], s[1]), O::x(s[2], s[3])));
    }
    for (; i < blocks; ++i) {
      V tw = indexTweak(full, i), s = O::load(p + 16 * i);
      enc<1>(&tw, &s);
      acc = O::x(acc, s);
    }
    if (n % 16) {
      uint8_t b[16] = {};
      std::memcpy(b, p + 16 * blocks, n % 16);
      b[n % 16] = 0x80;
      V tw = indexTweak(last, blocks), s = O::load(b);
      enc<1>(&tw, &s);
      acc = O::x(acc, s);
    }
    return acc;
  }

  void tag(const uint8_t* nonce, const uint8_t* ad, size_t adLen, const uint8_t* m, size_t n, uint8_t tagOut[16]) const {
    V acc = absorb(O::zero(), ad, adLen, kAd, kAdLast);
    acc = absorb(acc, m, n, kMsg, kMsgLast);
    uint8_t tb[16];
    tb[0] = kTag;
    std::memcpy(tb + 1, nonce, 15);
    V tw = O::load(tb);
    enc<1>(&tw, &acc);
    O::store(tagOut, acc);
  }

  // in XOR E(1 || tag ^ j, 0^8 || nonce), block j.
  void stream(const uint8_t* nonce, const uint8_t tagIn[16], const uint8_t* in, size_t n, uint8_t* out) const {
    uint8_t nb[16], base[16];
    nb[0] = 0;
    std::memcpy(nb + 1, nonce, 15);
    std::memcpy(base, tagIn, 16);
    base[0] |= 0x80;
    uint64_t lo, hi;
    std::memcpy(&lo, base, 8);
    std::memcpy(&hi, base + 8, 8);
    const V blk = O::load(nb);
    uint64_t j = 0;
    for (; n >= 64; j += 4, in += 64, out += 64, n -= 64) {
      V tw[4], s[4];
      for (int q = 0; q < 4; ++q) tw[q] = O::words(lo, hi ^ __builtin_bswap64(j + uint64_t(q))), s[q] = blk;
      enc<4>(tw, s);
      for (int q = 0; q < 4; ++q) O::store(out + 16 * q, O::x(O::load(in + 16 * q), s[q]));
    }
    for (; n > 0; ++j) {
      V tw = O::words(lo, hi ^ __builtin_bswap64(j)), s = blk;
      enc<1>(&tw, &s);
      size_t step = n < 16 ? n : 16;
      uint8_t ks[16], b[16] = {};
      O::store(ks, s);
      std::memcpy(b, in, step);
      for (size_t i = 0; i < step; ++i) out[i] = uint8_t(b[i] ^ ks[i]);
      in += step, out += step, n -= step;
    }
  }
};

// Seal: tag over in, then in to out. Open: out from in under tagIn, then
// the tag over out into tagOut.
template <class O>
void run(bool seal, const Schedule& s, const uint8_t* nonce, const uint8_t* ad, size_t adLen, const uint8_t* in,
         size_t n, uint8_t* out, const uint8_t* tagIn, uint8_t* tagOut) {
  Cipher<O> c(s);
  if (seal) {
    c.tag(nonce, ad, adLen, in, n, tagOut);
    c.stream(nonce, tagOut, in, n, out);
  } else {
    c.stream(nonce, tagIn, in, n, out);
    c.tag(nonce, ad, adLen, out, n, tagOut);
  }
}

using RunFn = void (*)(bool, const Schedule&, const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*,
                       const uint8_t*, uint8_t*);
RunFn RunNi();

}  // namespace krav::transport::shadowsocks::aead::deoxys
