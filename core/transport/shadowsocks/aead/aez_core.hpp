// AEZ v5 over a set of 128-bit operations (ops.hpp): the tweakable block
// cipher E from AES4 and AES10 (rounds keyed by I, J and L, the final round
// with MixColumns like the others), AEZ-hash over the tweak vector, AEZ-prf,
// and the two enciphering schemes: AEZ-core from 32 bytes on, AEZ-tiny
// below. Bit strings are big-endian; doubling is in GF(2^128) modulo
// x^128 + x^7 + x^2 + x + 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krav::transport::shadowsocks::aead::aez {

// Enciphers byte strings of any non-zero length to the same length, under a key and a 16-byte
// delta that binds the nonce, the tag length and the associated strings. A caller first gets delta
// from hash, then passes it to encipher, or to prf for bare output bytes. encipher picks core or
// tiny by length, and both run the same code in either direction, with only the order of some
// tweaks changed. Everything rests on two keyed permutations, a four-round and a ten-round one,
// whose inputs are masked with multiples of I, J and L so that each use is separate. MakeFns hides
// the vector type behind plain function pointers.
static inline void dbl(uint8_t b[16]) {
  uint8_t carry = b[0] >> 7;
  for (int i = 0; i < 15; ++i) b[i] = uint8_t(b[i] << 1 | b[i + 1] >> 7);
  b[15] = uint8_t(b[15] << 1);
  // The bit shifted out stands for x^128, which reduces to the low terms: a block of 0x80 followed
  // by zeros doubles to fifteen zeros and 0x87.
  if (carry) b[15] ^= 0x87;
}

// k times the block.
static inline void mulInt(const uint8_t in[16], uint64_t k, uint8_t out[16]) {
  uint8_t acc[16], r[16] = {};
  std::memcpy(acc, in, 16);
  // Double-and-add over the bits of k, with XOR as the addition: k = 5 gives in ^ 4 in, and k = 0
  // gives the zero block.
  for (; k; k >>= 1) {
    if (k & 1)
      for (int i = 0; i < 16; ++i) r[i] ^= acc[i];
    dbl(acc);
  }
  std::memcpy(out, r, 16);
}

// Bit k of a big-endian bit string, and setting it.
static inline int bitAt(const uint8_t* p, size_t k) { return (p[k / 8] >> (7 - k % 8)) & 1; }
// Bit 0 is the top bit of byte 0, so k = 10 is mask 0x20 in byte 1. The other bits of the byte are
// kept.
static inline void setBit(uint8_t* p, size_t k, int v) {
  uint8_t m = uint8_t(0x80 >> (k % 8));
  p[k / 8] = uint8_t(v ? p[k / 8] | m : p[k / 8] & ~m);
}

struct Key {
  uint8_t i[16], j[16], l[16];
};

// Key material expanded for one operation set. The methods are const and change nothing here, so
// one State can serve several calls under the same key.
template <class O>
struct State {
  using V = typename O::Vec;
  V I, J, L, Z;
  // Kept ready because nearly every block mask takes one; an index must stay below 8, hence the i
  // % 8 in e.
  V Lk[8];  // k L, k = 0..7
  V I2;     // 2 I

  explicit State(const Key& k) {
    I = O::load(k.i), J = O::load(k.j), L = O::load(k.l), Z = O::zero();
    for (int m = 0; m < 8; ++m) {
      uint8_t b[16];
      mulInt(k.l, uint64_t(m), b);
      Lk[m] = O::load(b);
    }
    uint8_t b[16];
    std::memcpy(b, k.i, 16);
    dbl(b);
    I2 = O::load(b);
  }

  static V dblV(V v) {
    uint8_t b[16];
    O::store(b, v);
    dbl(b);
    return O::load(b);
  }
  V jTimes(uint64_t j) const {
    uint8_t b[16], o[16];
    O::store(b, J);
    mulInt(b, j, o);
    return O::load(o);
  }

  // The innermost call runs first, so the round keys are J, I, L and then zero.
  V aes4(V x) const { return O::aesenc(O::aesenc(O::aesenc(O::aesenc(x, J), I), L), Z); }
  V aes10(V x) const {
    x = O::aesenc(x, I), x = O::aesenc(x, J), x = O::aesenc(x, L);
    x = O::aesenc(x, I), x = O::aesenc(x, J), x = O::aesenc(x, L);
    x = O::aesenc(x, I), x = O::aesenc(x, J), x = O::aesenc(x, L);
    return O::aesenc(x, I);
  }
  // E^{-1,i} for small i.
  V em1(unsigned i, V x) const { return aes10(O::x(x, Lk[i])); }
  // E^{j,i} given jJ and 2^ceil(i/8) I.
  V e(V jj, V ii, unsigned i, V x) const { return aes4(O::x(O::x(x, jj), O::x(ii, Lk[i % 8]))); }
  // E^{j,i} for i < 8 whole (the fixed calls).
  V e0(V jj, unsigned i, V x) const { return e(jj, i == 0 ? I : I2, i, x); }

  // Folds one string into delta, with j keeping the strings apart. Full blocks count from 1; an
  // empty or partial last block is padded with 0x80 and takes index 0 with plain I, so it cannot
  // pass for a full block. With n = 40, blocks 1 and 2 are full and the last 8 bytes are padded.
  V hashString(V delta, uint64_t j, const uint8_t* p, size_t n) const {
    V jj = jTimes(j);
    if (n == 0) {
      uint8_t b[16] = {0x80};
      return O::x(delta, e(jj, I, 0, O::load(b)));
    }
    V ii = I2;
    unsigned k = 1;
    for (; n > 16; p += 16, n -= 16, ++k) {
      // ii is 2I for blocks 1 to 8, 4I for 9 to 16, and so on. Without the doubling, blocks 1 and
      // 9 would share a mask, as both take Lk[1].
      if (k > 1 && k % 8 == 1) ii = dblV(ii);
      delta = O::x(delta, e(jj, ii, k, O::load(p)));
    }
    if (n == 16) {
      if (k > 1 && k % 8 == 1) ii = dblV(ii);
      return O::x(delta, e(jj, ii, k, O::load(p)));
    }
    uint8_t b[16] = {};
    std::memcpy(b, p, n);
    b[n] = 0x80;
    return O::x(delta, e(jj, I, 0, O::load(b)));
  }

  // tau in bits, then the nonce and each associated string.
  V hash(uint64_t tauBits, const uint8_t* nonce, size_t nonceLen, const uint8_t* const* ad, const size_t* adLen,
         size_t adCount) const {
    uint8_t t[16] = {};
    for (int b = 0; b < 8; ++b) t[15 - b] = uint8_t(tauBits >> (8 * b));
    V delta = e(jTimes(3), I2, 1, O::load(t));
    delta = hashString(delta, 4, nonce, nonceLen);
    // The position s is part of the tweak, so swapping two strings changes delta, and an empty
    // string still adds a block, unlike an absent one.
    for (size_t s = 0; s < adCount; ++s) delta = hashString(delta, 5 + s, ad[s], adLen[s]);
    return delta;
  }

  void prf(V delta, uint8_t* out, size_t n) const {
    uint8_t b[16];
    // Each block enciphers delta XOR a big-endian counter; n = 20 takes two blocks and keeps 4
    // bytes of the second.
    for (uint64_t k = 0; n > 0; ++k) {
      uint8_t c[16] = {};
      for (int q = 0; q < 8; ++q) c[15 - q] = uint8_t(k >> (8 * q));
      O::store(b, em1(3, O::x(delta, O::load(c))));
      size_t step = n < 16 ? n : 16;
      std::memcpy(out, b, step);
      out += step, n -= step;
    }
  }

  // n >= 32; in and out may be the same bytes.
  void core(V delta, const uint8_t* in, size_t n, uint8_t* out, bool decipher) const {
    // The layout is m pairs of blocks, a fragment of d bytes, then the final 32 bytes: n = 100
    // gives m = 2 and d = 4.
    size_t m = (n - 32) / 32, d = (n - 32) % 32;
    const V j0 = Z, j1 = J, j2 = jTimes(2);
    V xx = O::load(in + n - 32), xy = O::load(in + n - 16);
    V sum = Z, ii = I2;
    for (size_t i = 1; i <= m; ++i) {
      if (i > 1 && i % 8 == 1) ii = dblV(ii);
      const uint8_t* p = in + 32 * (i - 1);
      V w = O::x(O::load(p), e(j1, ii, unsigned(i % 8), O::load(p + 16)));
      V xh = O::x(O::load(p + 16), e(j0, I, 0, w));
      sum = O::x(sum, xh);
      // out holds the half-done pairs between the passes. The second pass needs s, which depends
      // on the whole input, so it cannot be merged into this loop.
      O::store(out + 32 * (i - 1), w);
      O::store(out + 32 * (i - 1) + 16, xh);
    }
    const uint8_t* uv = in + 32 * m;
    uint8_t xu[16] = {}, xv[16] = {};
    if (d > 0 && d < 16) {
      std::memcpy(xu, uv, d);
      xu[d] = 0x80;
      sum = O::x(sum, e0(j0, 4, O::load(xu)));
    } else if (d >= 16) {
      std::memcpy(xu, uv, 16);
      std::memcpy(xv, uv + 16, d - 16);
      xv[d - 16] = 0x80;
      sum = O::x(sum, O::x(e0(j0, 4, O::load(xu)), e0(j0, 5, O::load(xv))));
    }
    // Deciphering only swaps these two tweaks: the first pass over ciphertext then rebuilds the
    // sum that enciphering had as ysum, sx and sy trade places, and s comes out the same.
    unsigned a = decipher ? 2 : 1, b = decipher ? 1 : 2;
    V sx = O::x(O::x(xx, delta), O::x(sum, e0(j0, a, xy)));
    V sy = O::x(xy, em1(a, sx));
    V s = O::x(sx, sy);
    V ysum = Z;
    ii = I2;
    for (size_t i = 1; i <= m; ++i) {
      if (i > 1 && i % 8 == 1) ii = dblV(ii);
      uint8_t* p = out + 32 * (i - 1);
      V sp = e(j2, ii, unsigned(i % 8), s);
      V y = O::x(O::load(p), sp), yp = O::x(O::load(p + 16), sp);
      ysum = O::x(ysum, y);
      // These two steps mirror the first pass in reverse order, which is what makes the pair layer
      // its own inverse.
      V zp = O::x(y, e(j0, I, 0, yp));
      V z = O::x(yp, e(j1, ii, unsigned(i % 8), zp));
      O::store(p, z);
      O::store(p + 16, zp);
    }
    uint8_t* cuv = out + 32 * m;
    if (d > 0) {
      uint8_t k[16], c[16] = {};
      O::store(k, em1(4, s));
      size_t du = d < 16 ? d : 16;
      // xu still holds the plaintext bytes (padding after them).
      for (size_t q = 0; q < du; ++q) c[q] = uint8_t(uv[q] ^ k[q]);
      if (d < 16) {
        std::memcpy(cuv, c, d);
        // The ciphertext fragment is padded just as the input one was, so that deciphering
        // computes the same term for its sum.
        c[d] = 0x80;
        ysum = O::x(ysum, e0(j0, 4, O::load(c)));
      } else {
        uint8_t cv[16] = {}, kv[16];
        O::store(kv, em1(5, s));
        for (size_t q = 0; q < d - 16; ++q) cv[q] = uint8_t(xv[q] ^ kv[q]);
        std::memcpy(cuv, c, 16);
        std::memcpy(cuv + 16, cv, d - 16);
        cv[d - 16] = 0x80;
        ysum = O::x(ysum, O::x(e0(j0, 4, O::load(c)), e0(j0, 5, O::load(cv))));
      }
    }
    V cy = O::x(sx, em1(b, sy));
    V cx = O::x(O::x(sy, delta), O::x(ysum, e0(j0, b, cy)));
    O::store(out + n - 32, cx);
    O::store(out + n - 16, cy);
  }

  // The first bit of c flipped by E^{0,3} of the rest (n < 16 bytes).
  void tinyFix(V delta, uint8_t* c, size_t n) const {
    uint8_t b[16] = {};
    std::memcpy(b, c, n);
    // The first bit is forced to 1 before the call, so the flip does not depend on the bit it
    // changes and a second call undoes the first.
    b[0] |= 0x80;
    uint8_t o[16];
    O::store(o, e0(Z, 3, O::x(delta, O::load(b))));
    c[0] ^= uint8_t(o[0] & 0x80);
  }

  // 0 < n < 32.
  void tiny(V delta, const uint8_t* in, size_t n, uint8_t* out, bool decipher) const {
    // A half may end inside a byte (n = 3 gives 12 bits), which is why the halves are moved bit by
    // bit.
    size_t m = 4 * n;  // bits in each half
    unsigned rounds = n == 1 ? 24 : n == 2 ? 16 : n < 16 ? 10 : 8;
    unsigned j = n >= 16 ? 6 : 7;  // E^{0,j}
    uint8_t buf[32];
    std::memcpy(buf, in, n);
    // The fix is the last step of enciphering, so it has to be the first one undone.
    if (decipher && n < 16) tinyFix(delta, buf, n);
    uint8_t l[17] = {}, r[17] = {};
    for (size_t k = 0; k < m; ++k) setBit(l, k, bitAt(buf, k)), setBit(r, k, bitAt(buf, m + k));
    for (unsigned q = 0; q < rounds; ++q) {
      // The round number goes into the block input; deciphering counts it down to undo the rounds
      // from the last.
      unsigned i = decipher ? rounds - 1 - q : q;
      uint8_t p[16] = {};
      std::memcpy(p, r, 16);
      // Marks the end of the half. m is at most 124 (n = 31), so the bit always fits in the block.
      setBit(p, m, 1);
      uint8_t c[16] = {};
      c[15] = uint8_t(i);
      uint8_t f[16];
      O::store(f, e0(Z, j, O::x(O::x(delta, O::load(p)), O::load(c))));
      uint8_t nr[17] = {};
      for (size_t k = 0; k < m; ++k) setBit(nr, k, bitAt(l, k) ^ bitAt(f, k));
      std::memcpy(l, r, 17);
      std::memcpy(r, nr, 17);
    }
    std::memset(buf, 0, sizeof buf);
    // The halves go out swapped, so the same loop, with its rounds reversed, inverts itself.
    for (size_t k = 0; k < m; ++k) setBit(buf, k, bitAt(r, k)), setBit(buf, m + k, bitAt(l, k));
    if (!decipher && n < 16) tinyFix(delta, buf, n);
    std::memcpy(out, buf, n);
  }

  // Returns no verdict: any input deciphers to something, and checking the result for expected
  // redundancy is left to the caller.
  void encipher(V delta, const uint8_t* in, size_t n, uint8_t* out, bool decipher) const {
    if (n < 32)
      tiny(delta, in, n, out, decipher);
    else
      core(delta, in, n, out, decipher);
  }
};

// The operations the AEAD needs, for one set of instructions.
struct Fns {
  // delta from (tau bits, nonce, strings).
  void (*hash)(const Key&, uint64_t, const uint8_t*, size_t, const uint8_t* const*, const size_t*, size_t,
               uint8_t delta[16]);
  void (*prf)(const Key&, const uint8_t delta[16], uint8_t*, size_t);
  void (*encipher)(const Key&, const uint8_t delta[16], const uint8_t*, size_t, uint8_t*, bool);
};

// The lambdas capture nothing, so they convert to plain function pointers. Each call expands the
// key into a new State, and delta crosses as 16 bytes because the vector type differs between
// operation sets.
template <class O>
Fns MakeFns() {
  Fns f;
  f.hash = [](const Key& k, uint64_t tau, const uint8_t* nonce, size_t nl, const uint8_t* const* ad,
              const size_t* al, size_t ac, uint8_t delta[16]) {
    State<O> s(k);
    O::store(delta, s.hash(tau, nonce, nl, ad, al, ac));
  };
  f.prf = [](const Key& k, const uint8_t delta[16], uint8_t* out, size_t n) {
    State<O> s(k);
    s.prf(O::load(delta), out, n);
  };
  f.encipher = [](const Key& k, const uint8_t delta[16], const uint8_t* in, size_t n, uint8_t* out, bool dec) {
    State<O> s(k);
    s.encipher(O::load(delta), in, n, out, dec);
  };
  return f;
}

Fns FnsNi();
Fns FnsSoft();

}  // namespace krav::transport::shadowsocks::aead::aez
