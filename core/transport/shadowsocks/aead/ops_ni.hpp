// The instruction set of ops.hpp: only for the *_ni.cpp files, which are
// compiled with -maes -mpclmul -msse4.1.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace krav::transport::shadowsocks::aead::ni {

struct Ops {
  using Vec = __m128i;
  static __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static __m128i zero() { return _mm_setzero_si128(); }
  static __m128i words(uint64_t lo, uint64_t hi) { return _mm_set_epi64x(int64_t(hi), int64_t(lo)); }
  static __m128i x(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
  static __m128i a(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
  static __m128i shuf(__m128i v, __m128i mask) { return _mm_shuffle_epi8(v, mask); }
  static __m128i aesenc(__m128i s, __m128i rk) { return _mm_aesenc_si128(s, rk); }
};

}  // namespace krav::transport::shadowsocks::aead::ni
