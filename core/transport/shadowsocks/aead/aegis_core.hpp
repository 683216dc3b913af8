// AEGIS-128L and AEGIS-256 as the CFRG AEGIS draft gives them, over a set of
// 128-bit operations (ops.hpp). Seal writes the ciphertext and the tag;
// Open writes the plaintext and the tag it computed, which the caller
// compares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krav::transport::shadowsocks::aead::aegis {

static constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                    0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
static constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                    0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// Writes both lengths in bits as little-endian 64-bit numbers, ad first. For 5 bytes of ad and 100
// of message these are 40 and 800, so out[0] is 0x28, out[8] is 0x20 and out[9] is 0x03. Being
// static, it is compiled separately into each file that includes it, so a copy built with AES
// flags cannot end up in the portable path.
static inline void lengths(uint8_t out[16], size_t adLen, size_t n) {
  uint64_t a = uint64_t(adLen) * 8, m = uint64_t(n) * 8;
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(a >> (8 * i)), out[8 + i] = uint8_t(m >> (8 * i));
}

// The state of one AEGIS-128L operation, which takes in 32 bytes a step. init fills all of s and
// must come first; then absorb, enc or dec, and finish follow, as in run.
template <class O>
struct L128 {
  using V = typename O::Vec;
  V s[8];

  // Each block is made from the old values of itself and the one below it, so the steps run from
  // s[7] down. s[0] needs the old s[7], which is overwritten first, hence t7.
  void update(V m0, V m1) {
    V t7 = s[7];
    s[7] = O::aesenc(s[6], s[7]);
    s[6] = O::aesenc(s[5], s[6]);
    s[5] = O::aesenc(s[4], s[5]);
    s[4] = O::aesenc(s[3], O::x(s[4], m1));
    s[3] = O::aesenc(s[2], s[3]);
    s[2] = O::aesenc(s[1], s[2]);
    s[1] = O::aesenc(s[0], s[1]);
    s[0] = O::aesenc(t7, O::x(s[0], m0));
  }
  void init(const uint8_t* key, const uint8_t* nonce) {
    V k = O::load(key), n = O::load(nonce), c0 = O::load(kC0), c1 = O::load(kC1);
    s[0] = O::x(k, n), s[1] = c1, s[2] = c0, s[3] = c1;
    s[4] = O::x(k, n), s[5] = O::x(k, c0), s[6] = O::x(k, c1), s[7] = O::x(k, c0);
    // The order matters: the nonce enters at s[0] and the key at s[4].
    for (int i = 0; i < 10; ++i) update(n, k);
  }
  void absorb(const uint8_t* ad, size_t n) {
    for (; n >= 32; ad += 32, n -= 32) update(O::load(ad), O::load(ad + 16));
    // The tail is padded with zeros to 32 bytes. The padding alone would not tell 5 bytes from the
    // same 5 with a zero behind them; the length that finish mixes in does.
    if (n) {
      uint8_t b[32] = {};
      std::memcpy(b, ad, n);
      update(O::load(b), O::load(b + 16));
    }
  }
  // Must be called before the update for the same 32 bytes, since dec needs z0 and z1 to get the
  // plaintext that update takes.
  void z(V& z0, V& z1) const {
    z0 = O::x(O::x(s[6], s[1]), O::a(s[2], s[3]));
    z1 = O::x(O::x(s[2], s[5]), O::a(s[6], s[7]));
  }
  void enc(const uint8_t* in, size_t n, uint8_t* out) {
    V z0, z1;
    for (; n >= 32; in += 32, out += 32, n -= 32) {
      z(z0, z1);
      // Both blocks are loaded before the stores, so with in and out at the same byte the state
      // still gets the plaintext.
      V t0 = O::load(in), t1 = O::load(in + 16);
      O::store(out, O::x(t0, z0));
      O::store(out + 16, O::x(t1, z1));
      update(t0, t1);
    }
    if (n) {
      uint8_t b[32] = {};
      std::memcpy(b, in, n);
      z(z0, z1);
      V t0 = O::load(b), t1 = O::load(b + 16);
      uint8_t c[32];
      O::store(c, O::x(t0, z0));
      O::store(c + 16, O::x(t1, z1));
      // Only n bytes are written out; the rest of c stems from the padding and has no room in out.
      std::memcpy(out, c, n);
      update(t0, t1);
    }
  }
  void dec(const uint8_t* in, size_t n, uint8_t* out) {
    V z0, z1;
    for (; n >= 32; in += 32, out += 32, n -= 32) {
      z(z0, z1);
      V p0 = O::x(O::load(in), z0), p1 = O::x(O::load(in + 16), z1);
      O::store(out, p0);
      O::store(out + 16, p1);
      update(p0, p1);
    }
    if (n) {
      uint8_t b[32] = {};
      std::memcpy(b, in, n);
      z(z0, z1);
      O::store(b, O::x(O::load(b), z0));
      O::store(b + 16, O::x(O::load(b + 16), z1));
      // The bytes from n on are not message. enc gave update zeros there, so they are cleared
      // here; otherwise the two states would differ and a genuine tag would not match.
      std::memset(b + n, 0, 32 - n);
      std::memcpy(out, b, n);
      update(O::load(b), O::load(b + 16));
    }
  }
  void finish(size_t adLen, size_t n, uint8_t* tag, size_t tagLen) {
    uint8_t l[16];
    lengths(l, adLen, n);
    V t = O::x(s[2], O::load(l));
    for (int i = 0; i < 7; ++i) update(t, t);
    // The short tag leaves s[7] out, while the long one uses all eight blocks, four to each half.
    // Any tagLen but 16 writes 32 bytes.
    if (tagLen == 16) {
      O::store(tag, O::x(O::x(O::x(O::x(s[0], s[1]), O::x(s[2], s[3])), O::x(s[4], s[5])), s[6]));
    } else {
      O::store(tag, O::x(O::x(s[0], s[1]), O::x(s[2], s[3])));
      O::store(tag + 16, O::x(O::x(s[4], s[5]), O::x(s[6], s[7])));
    }
  }
};

// The state of one AEGIS-256 operation: six blocks, 16 bytes of data a step, the same order of
// calls as L128. The key and the nonce are read as 32 bytes each.
template <class O>
struct A256 {
  using V = typename O::Vec;
  V s[6];

  // Runs downwards for the same reason as in L128; t5 keeps the old s[5] for s[0].
  void update(V m) {
    V t5 = s[5];
    s[5] = O::aesenc(s[4], s[5]);
    s[4] = O::aesenc(s[3], s[4]);
    s[3] = O::aesenc(s[2], s[3]);
    s[2] = O::aesenc(s[1], s[2]);
    s[1] = O::aesenc(s[0], s[1]);
    s[0] = O::aesenc(t5, O::x(s[0], m));
  }
  void init(const uint8_t* key, const uint8_t* nonce) {
    V k0 = O::load(key), k1 = O::load(key + 16), n0 = O::load(nonce), n1 = O::load(nonce + 16);
    V c0 = O::load(kC0), c1 = O::load(kC1);
    s[0] = O::x(k0, n0), s[1] = O::x(k1, n1), s[2] = c1, s[3] = c0, s[4] = O::x(k0, c0), s[5] = O::x(k1, c1);
    // Four passes of four updates, sixteen in all, before any data is taken in.
    for (int i = 0; i < 4; ++i) {
      update(k0);
      update(k1);
      update(O::x(k0, n0));
      update(O::x(k1, n1));
    }
  }
  void absorb(const uint8_t* ad, size_t n) {
    for (; n >= 16; ad += 16, n -= 16) update(O::load(ad));
    if (n) {
      uint8_t b[16] = {};
      std::memcpy(b, ad, n);
      update(O::load(b));
    }
  }
  V z() const { return O::x(O::x(O::x(s[1], s[4]), s[5]), O::a(s[2], s[3])); }
  void enc(const uint8_t* in, size_t n, uint8_t* out) {
    for (; n >= 16; in += 16, out += 16, n -= 16) {
      V zz = z(), t = O::load(in);
      O::store(out, O::x(t, zz));
      update(t);
    }
    if (n) {
      uint8_t b[16] = {}, c[16];
      std::memcpy(b, in, n);
      V zz = z(), t = O::load(b);
      O::store(c, O::x(t, zz));
      std::memcpy(out, c, n);
      update(t);
    }
  }
  void dec(const uint8_t* in, size_t n, uint8_t* out) {
    for (; n >= 16; in += 16, out += 16, n -= 16) {
      V p = O::x(O::load(in), z());
      O::store(out, p);
      update(p);
    }
    if (n) {
      uint8_t b[16] = {};
      std::memcpy(b, in, n);
      O::store(b, O::x(O::load(b), z()));
      // Cleared to match the zero padding that enc gave to update.
      std::memset(b + n, 0, 16 - n);
      std::memcpy(out, b, n);
      update(O::load(b));
    }
  }
  void finish(size_t adLen, size_t n, uint8_t* tag, size_t tagLen) {
    uint8_t l[16];
    lengths(l, adLen, n);
    // The lengths are mixed with s[3] here, but with s[2] in L128.
    V t = O::x(s[3], O::load(l));
    for (int i = 0; i < 7; ++i) update(t);
    // Unlike in L128, the short tag takes in the whole state; the long one splits it three and
    // three.
    if (tagLen == 16) {
      O::store(tag, O::x(O::x(O::x(s[0], s[1]), O::x(s[2], s[3])), O::x(s[4], s[5])));
    } else {
      O::store(tag, O::x(O::x(s[0], s[1]), s[2]));
      O::store(tag + 16, O::x(O::x(s[3], s[4]), s[5]));
    }
  }
};

// One whole operation: ad, then in to out, then the tag.
template <class S>
void run(bool seal, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adLen, const uint8_t* in,
         size_t n, uint8_t* out, uint8_t* tag, size_t tagLen) {
  // The state is new for each call, so nothing carries over between messages. n leaves out the tag
  // in both directions, which gives finish the same length on both sides. When opening, out holds
  // plaintext before the tag has been compared.
  S st;
  st.init(key, nonce);
  st.absorb(ad, adLen);
  if (seal)
    st.enc(in, n, out);
  else
    st.dec(in, n, out);
  st.finish(adLen, n, tag, tagLen);
}

using RunFn = void (*)(bool, const uint8_t*, const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*,
                       uint8_t*, size_t);
// Defined only for x86_64, so a caller needs the same guard, as pick has, and should ask
// UseInstructions() first.
RunFn L128Ni();
RunFn A256Ni();
// The *_ni.cpp files compile the templates for the instructions.

}  // namespace krav::transport::shadowsocks::aead::aegis
