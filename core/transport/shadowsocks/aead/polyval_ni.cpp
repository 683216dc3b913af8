// POLYVAL on PCLMULQDQ: eight blocks a step against the key's powers, one
// reduction per step. This file alone is compiled for the instruction.
#include "transport/shadowsocks/aead/ops.hpp"

#if defined(__x86_64__)
#if !defined(__AES__) || !defined(__PCLMUL__) || !defined(__SSE4_1__)
#error "compile with -maes -mpclmul -msse4.1 (core/transport/CMakeLists.txt)"
#endif
#include "transport/shadowsocks/aead/ops_ni.hpp"

namespace krav::transport::shadowsocks::aead {

namespace {

// Computes the same hash as the portable path, but delays reduction so that eight products share
// one. PolyvalPowersNi must fill the power table before PolyvalBlocksNi reads it. Both gather
// products in Acc, whose done method folds them to 128 bits.
inline __m128i swap64(__m128i v) { return _mm_shuffle_epi32(v, 0x4E); }

// (lo, hi) 256-bit product to a b x^-128.
inline __m128i reduce(__m128i lo, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(0, int64_t(0xC200000000000000ull));
  // Clears the lowest 64-bit word by adding a multiple of the polynomial; the next line does the
  // same for the second word, leaving the result in the upper half.
  __m128i m = _mm_xor_si128(swap64(lo), _mm_clmulepi64_si128(lo, poly, 0x00));
  __m128i n = _mm_xor_si128(swap64(m), _mm_clmulepi64_si128(m, poly, 0x00));
  return _mm_xor_si128(hi, n);
}

// Sums unreduced products. Reduction is linear over XOR, so reducing the sum once equals reducing
// each product.
struct Acc {
  __m128i lo, mid, hi;
  Acc() : lo(_mm_setzero_si128()), mid(_mm_setzero_si128()), hi(_mm_setzero_si128()) {}
  void add(__m128i a, __m128i b) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
  }
  __m128i done() const {
    // The cross products sit 64 bits up, so mid is split across the two halves.
    return reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
  }
};

inline __m128i ld(U128 v) { return _mm_set_epi64x(int64_t(v.hi), int64_t(v.lo)); }
inline U128 st(__m128i v) {
  U128 u;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&u), v);
  return u;
}

}  // namespace

void PolyvalPowersNi(Polyval& p) {
  __m128i h = ld(p.h), cur = h;
  p.pow[0] = p.h;
  for (int k = 1; k < 8; ++k) {
    Acc a;
    a.add(cur, h);
    cur = a.done();
    p.pow[k] = st(cur);
  }
}

void PolyvalBlocksNi(Polyval& p, const uint8_t* in, size_t blocks) {
  __m128i s = ld(p.s);
  __m128i pw[8];
  for (int k = 0; k < 8; ++k) pw[k] = ld(p.pow[k]);
  while (blocks >= 8) {
    Acc a;
    // The state joins only the first block, which takes the highest power because it would be
    // multiplied by h eight times. With two blocks, ((s ^ a)h ^ b)h = (s ^ a)h^2 ^ bh.
    a.add(_mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in))), pw[7]);
    for (int k = 1; k < 8; ++k) a.add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k)), pw[7 - k]);
    s = a.done();
    in += 128;
    blocks -= 8;
  }
  // Finishes what is left one block at a time: 20 blocks make two steps of eight and four of
  // these.
  for (; blocks > 0; --blocks, in += 16) {
    Acc a;
    a.add(_mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in))), pw[0]);
    s = a.done();
  }
  p.s = st(s);
}

}  // namespace krav::transport::shadowsocks::aead
#endif
