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

static inline void indexTweak(uint8_t t[16], uint8_t prefix, uint64_t i) {
  std::memset(t, 0, 16);
  t[0] = prefix;
  for (int b = 0; b < 8; ++b) t[15 - b] = uint8_t(i >> (8 * b));
}

template <class O>
struct Cipher {
  using V = typename O::Vec;
  V k[kRounds + 1];
  V h;

  explicit Cipher(const Schedule& s) {
    for (int i = 0; i <= kRounds; ++i) k[i] = O::load(s.k[i]);
    h = O::load(kH);
  }
  // Up to four blocks at once, each under its tweak.
  void enc(const V* tw, const V* in, V* out, int n) const {
    V t[4], s[4];
    for (int j = 0; j < n; ++j) t[j] = tw[j], s[j] = O::x(in[j], O::x(k[0], tw[j]));
    for (int r = 1; r <= kRounds; ++r)
      for (int j = 0; j < n; ++j) {
        t[j] = O::shuf(t[j], h);
        s[j] = O::aesenc(s[j], O::x(k[r], t[j]));
      }
    for (int j = 0; j < n; ++j) out[j] = s[j];
  }

  // XOR of E(prefix || i, block i) over the whole blocks, and of the padded
  // last block under the last prefix.
  V absorb(V acc, const uint8_t* p, size_t n, uint8_t full, uint8_t last) const {
    size_t blocks = n / 16;
    uint8_t tb[16];
    V tw[4], in[4], out[4];
    for (size_t i = 0; i < blocks;) {
      int m = int(std::min<size_t>(4, blocks - i));
      for (int j = 0; j < m; ++j) {
        indexTweak(tb, full, i + size_t(j));
        tw[j] = O::load(tb);
        in[j] = O::load(p + 16 * (i + size_t(j)));
      }
      enc(tw, in, out, m);
      for (int j = 0; j < m; ++j) acc = O::x(acc, out[j]);
      i += size_t(m);
    }
    if (n % 16) {
      uint8_t b[16] = {};
      std::memcpy(b, p + 16 * blocks, n % 16);
      b[n % 16] = 0x80;
      indexTweak(tb, last, blocks);
      tw[0] = O::load(tb);
      in[0] = O::load(b);
      enc(tw, in, out, 1);
      acc = O::x(acc, out[0]);
    }
    return acc;
  }

  void tag(const uint8_t* nonce, const uint8_t* ad, size_t adLen, const uint8_t* m, size_t n, uint8_t tagOut[16]) const {
    V acc = absorb(O::zero(), ad, adLen, kAd, kAdLast);
    acc = absorb(acc, m, n, kMsg, kMsgLast);
    uint8_t tb[16];
    tb[0] = kTag;
    std::memcpy(tb + 1, nonce, 15);
    V tw = O::load(tb), out;
    enc(&tw, &acc, &out, 1);
    O::store(tagOut, out);
  }

  // in XOR E(1 || tag ^ j, 0^8 || nonce), block j.
  void stream(const uint8_t* nonce, const uint8_t tagIn[16], const uint8_t* in, size_t n, uint8_t* out) const {
    uint8_t nb[16], base[16], tb[16];
    nb[0] = 0;
    std::memcpy(nb + 1, nonce, 15);
    std::memcpy(base, tagIn, 16);
    base[0] |= 0x80;
    V blk = O::load(nb), tw[4], ins[4], ks[4];
    for (int j = 0; j < 4; ++j) ins[j] = blk;
    for (uint64_t j = 0; n > 0;) {
      int m = int(std::min<size_t>(4, (n + 15) / 16));
      for (int q = 0; q < m; ++q) {
        std::memcpy(tb, base, 16);
        for (int b = 0; b < 8; ++b) tb[15 - b] ^= uint8_t((j + uint64_t(q)) >> (8 * b));
        tw[q] = O::load(tb);
      }
      enc(tw, ins, ks, m);
      for (int q = 0; q < m && n > 0; ++q) {
        size_t step = std::min<size_t>(16, n);
        uint8_t k[16];
        O::store(k, ks[q]);
        for (size_t i = 0; i < step; ++i) out[i] = uint8_t(in[i] ^ k[i]);
        in += step, out += step, n -= step;
      }
      j += uint64_t(m);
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
