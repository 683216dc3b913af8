// The two sets of 128-bit operations the AEADs are written over: Soft
// (portable: AES rounds by tables, a shift-and-add carry-less multiply) and,
// in the files compiled for the instructions, Ni (AES-NI, PCLMULQDQ).
// A block holds 16 bytes in memory order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krav::transport::shadowsocks::aead {

namespace soft {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr std::array<uint8_t, 256> makeSbox() {
  std::array<uint8_t, 256> s{};
  uint8_t p = 1, q = 1;
  do {
    p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    q = uint8_t(q ^ (q << 1));
    q = uint8_t(q ^ (q << 2));
    q = uint8_t(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    auto rot = [](uint8_t v, int k) { return uint8_t((v << k) | (v >> (8 - k))); };
    s[p] = uint8_t(q ^ rot(q, 1) ^ rot(q, 2) ^ rot(q, 3) ^ rot(q, 4) ^ 0x63);
  } while (p != 1);
  s[0] = 0x63;
  return s;
}
inline constexpr std::array<uint8_t, 256> kSbox = makeSbox();

// Column c of the output takes row r from column c + r: T0 is the
// MixColumns column (2s, s, s, 3s) of a row-0 byte, T1..T3 its rotations.
constexpr std::array<uint32_t, 256> makeT0() {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t s = kSbox[size_t(i)], s2 = xtime(s), s3 = uint8_t(s2 ^ s);
    t[size_t(i)] = uint32_t(s2) | uint32_t(s) << 8 | uint32_t(s) << 16 | uint32_t(s3) << 24;
  }
  return t;
}
inline constexpr std::array<uint32_t, 256> kT0 = makeT0();

constexpr uint32_t rotl32(uint32_t v, int k) { return (v << k) | (v >> (32 - k)); }

struct V {
  uint32_t w[4];
};

struct Ops {
  using Vec = V;
  static V load(const uint8_t* p) {
    V v;
    std::memcpy(v.w, p, 16);  // little-endian hosts: bytes stay in order
    return v;
  }
  static void store(uint8_t* p, V v) { std::memcpy(p, v.w, 16); }
  static V zero() { return V{{0, 0, 0, 0}}; }
  // Bytes 0-7 from lo, 8-15 from hi, little-endian.
  static V words(uint64_t lo, uint64_t hi) {
    return V{{uint32_t(lo), uint32_t(lo >> 32), uint32_t(hi), uint32_t(hi >> 32)}};
  }
  static V x(V a, V b) { return V{{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}}; }
  static V a(V a, V b) { return V{{a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]}}; }
  // Byte i of the result is byte mask[i] of v.
  static V shuf(V v, V mask) {
    uint8_t b[16], m[16], o[16];
    store(b, v);
    store(m, mask);
    for (int i = 0; i < 16; ++i) o[i] = b[m[i] & 15];
    return load(o);
  }
  // SubBytes, ShiftRows, MixColumns, then the round key.
  static V aesenc(V s, V rk) {
    V o;
    for (int c = 0; c < 4; ++c) {
      o.w[c] = kT0[s.w[c] & 0xFF] ^ rotl32(kT0[(s.w[(c + 1) & 3] >> 8) & 0xFF], 8) ^
               rotl32(kT0[(s.w[(c + 2) & 3] >> 16) & 0xFF], 16) ^ rotl32(kT0[s.w[(c + 3) & 3] >> 24], 24) ^ rk.w[c];
    }
    return o;
  }
};

// Carry-less 64 x 64 -> 128 bits, masks instead of branches.
inline void clmul64(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
  uint64_t l = 0, h = 0;
  for (int i = 0; i < 64; ++i) {
    uint64_t m = 0 - ((b >> i) & 1);
    l ^= (a << i) & m;
    h ^= (i ? a >> (64 - i) : 0) & m;
  }
  lo = l;
  hi = h;
}

}  // namespace soft

// out = in ^ ks, eight bytes at a time (out may be in).
inline void xorBytes(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = uint8_t(in[i] ^ ks[i]);
}

// Little-endian 128-bit values of POLYVAL (lo, hi words).
struct U128 {
  uint64_t lo = 0, hi = 0;
};
inline U128 loadU128(const uint8_t* p) {
  U128 v;
  std::memcpy(&v.lo, p, 8);
  std::memcpy(&v.hi, p + 8, 8);
  return v;
}
inline void storeU128(uint8_t* p, U128 v) {
  std::memcpy(p, &v.lo, 8);
  std::memcpy(p + 8, &v.hi, 8);
}

// POLYVAL's dot(a, b) = a b x^-128, portable.
inline U128 dotSoft(U128 a, U128 b) {
  uint64_t t[4] = {};
  uint64_t l, h;
  soft::clmul64(a.lo, b.lo, l, h);
  t[0] ^= l, t[1] ^= h;
  soft::clmul64(a.hi, b.hi, l, h);
  t[2] ^= l, t[3] ^= h;
  soft::clmul64(a.lo, b.hi, l, h);
  t[1] ^= l, t[2] ^= h;
  soft::clmul64(a.hi, b.lo, l, h);
  t[1] ^= l, t[2] ^= h;
  // Two Montgomery steps: add t0 (t1) times the polynomial, drop a word.
  constexpr uint64_t kPoly = 0xC200000000000000ull;
  soft::clmul64(t[0], kPoly, l, h);
  t[1] ^= l, t[2] ^= h ^ t[0];
  soft::clmul64(t[1], kPoly, l, h);
  t[2] ^= l, t[3] ^= h ^ t[1];
  return U128{t[2], t[3]};
}

// POLYVAL state over whole 16-byte blocks.
struct Polyval {
  U128 h, s;
  bool ni = false;
  U128 pow[8];  // h^k x^-128(k-1), k = 1..8, for the instruction path
};
void PolyvalInit(Polyval& p, const uint8_t key[16], bool ni);
void PolyvalBlocks(Polyval& p, const uint8_t* in, size_t blocks);
// Pads the tail with zeros.
void PolyvalBytes(Polyval& p, const uint8_t* in, size_t n);
void PolyvalBlocksNi(Polyval& p, const uint8_t* in, size_t blocks);
void PolyvalPowersNi(Polyval& p);

}  // namespace krav::transport::shadowsocks::aead
