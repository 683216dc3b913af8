/*
 * Encrypts single 16-byte blocks with Twofish. The constructor does the work that depends on the
 * key: it splits the key into even and odd words, derives the S words through the RS matrix and
 * fills the 40 subkeys. EncryptBlock then runs sixteen rounds over these stored values and changes
 * nothing in the object. Both go through h, the constructor with the key words and g with the S
 * words. The q tables are built on first use and shared by all instances.
 */
#include "transport/kcptun/twofish.hpp"

#include <cstring>

namespace krav::transport::kcptun {

namespace kcptun_twofish {

constexpr uint8_t kQ0T[4][16] = {{8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4},
                                 {14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13},
                                 {11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1},
                                 {13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10}};
constexpr uint8_t kQ1T[4][16] = {{2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5},
                                 {1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8},
                                 {4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15},
                                 {11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10}};
constexpr uint8_t kMds[4][4] = {{0x01, 0xef, 0x5b, 0x5b}, {0x5b, 0xef, 0xef, 0x01}, {0xef, 0x5b, 0x01, 0xef}, {0xef, 0x01, 0xef, 0x5b}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e},
                               {0xa4, 0x56, 0x82, 0xf3, 0x1e, 0xc6, 0x68, 0xe5},
                               {0x02, 0xa1, 0xfc, 0xc1, 0x47, 0xae, 0x3d, 0x19},
                               {0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e, 0x03}};

uint8_t ror4(uint8_t x) { return uint8_t(((x >> 1) | (x << 3)) & 15); }

// Builds one q-box entry from 4-bit halves: two mixing steps, each followed by two nibble lookups,
// with the halves swapped in the result. For x = 0 and kQ0T the first lookups give 8 and 14, the
// mix gives 6 and 15, the last lookups give 9 and 10, so the entry is 16 * 10 + 9 = 0xa9.
uint8_t qperm(const uint8_t t[4][16], uint8_t x) {
  uint8_t a0 = x >> 4, b0 = x & 15;
  uint8_t a1 = a0 ^ b0, b1 = uint8_t(a0 ^ ror4(b0) ^ ((8 * a0) & 15));
  uint8_t a2 = t[0][a1], b2 = t[1][b1];
  uint8_t a3 = a2 ^ b2, b3 = uint8_t(a2 ^ ror4(b2) ^ ((8 * a2) & 15));
  uint8_t a4 = t[2][a3], b4 = t[3][b3];
  return uint8_t(16 * b4 + a4);
}

struct QTables {
  uint8_t q0[256], q1[256];
  QTables() {
    for (int i = 0; i < 256; i++) {
      q0[i] = qperm(kQ0T, uint8_t(i));
      q1[i] = qperm(kQ1T, uint8_t(i));
    }
  }
};
const QTables& Q() {
  static const QTables q;
  return q;
}

// Multiplies in GF(2^8) by shift and XOR, reducing when x grows past eight bits, so poly must
// carry its 0x100 bit. For 0x80 times 2 with 0x169, x becomes 0x100, then 0x69, which is the
// result.
uint8_t gmul(uint8_t a, uint8_t b, unsigned poly) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  return uint8_t(r);
}

uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint8_t byteOf(uint32_t w, int i) { return uint8_t(w >> (8 * i)); }

// The h function over the key words l (l[0] .. l[n-1]): q-box rounds, each
// XORed with a byte of the next word, then the MDS matrix.
uint32_t h(uint32_t x, const uint32_t* l, int n) {
  const auto& q = Q();
  uint8_t y0 = byteOf(x, 0), y1 = byteOf(x, 1), y2 = byteOf(x, 2), y3 = byteOf(x, 3);
  // Longer keys enter the same chain earlier: four words run this step and the next, three skip
  // this one, and two go straight to the common steps.
  if (n == 4) {
    y0 = q.q1[y0] ^ byteOf(l[3], 0);
    y1 = q.q0[y1] ^ byteOf(l[3], 1);
    y2 = q.q0[y2] ^ byteOf(l[3], 2);
    y3 = q.q1[y3] ^ byteOf(l[3], 3);
  }
  if (n >= 3) {
    y0 = q.q1[y0] ^ byteOf(l[2], 0);
    y1 = q.q1[y1] ^ byteOf(l[2], 1);
    y2 = q.q0[y2] ^ byteOf(l[2], 2);
    y3 = q.q0[y3] ^ byteOf(l[2], 3);
  }
  y0 = q.q1[q.q0[q.q0[y0] ^ byteOf(l[1], 0)] ^ byteOf(l[0], 0)];
  y1 = q.q0[q.q0[q.q1[y1] ^ byteOf(l[1], 1)] ^ byteOf(l[0], 1)];
  y2 = q.q1[q.q1[q.q0[y2] ^ byteOf(l[1], 2)] ^ byteOf(l[0], 2)];
  y3 = q.q0[q.q1[q.q1[y3] ^ byteOf(l[1], 3)] ^ byteOf(l[0], 3)];
  uint8_t y[4] = {y0, y1, y2, y3};
  uint32_t z = 0;
  for (int r = 0; r < 4; r++) {
    uint8_t v = 0;
    for (int c = 0; c < 4; c++) v ^= gmul(kMds[r][c], y[c], 0x169);
    z |= uint32_t(v) << (8 * r);
  }
  return z;
}

}  // namespace kcptun_twofish

using namespace kcptun_twofish;

Twofish::Twofish(const uint8_t* key, size_t len) {
  uint8_t kb[32] = {};
  std::memcpy(kb, key, len > 32 ? 32 : len);
  // Lengths round up to the next key size, with kb's zeros filling the gap: 20 bytes give n_ = 3.
  n_ = len <= 16 ? 2 : len <= 24 ? 3 : 4;
  uint32_t me[4], mo[4];
  for (int i = 0; i < n_; i++) {
    me[i] = le32(kb + 8 * i);
    mo[i] = le32(kb + 8 * i + 4);
    uint32_t s = 0;
    for (int r = 0; r < 4; r++) {
      uint8_t v = 0;
      for (int c = 0; c < 8; c++) v ^= gmul(kRs[r][c], kb[8 * i + c], 0x14d);
      s |= uint32_t(v) << (8 * r);
    }
    // The key-dependent S-boxes take S in reverse: S_{k-1} first.
    s_[size_t(n_ - 1 - i)] = s;
  }
  constexpr uint32_t rho = 0x01010101;
  // Subkeys 0 to 3 whiten the input, 4 to 7 the output, and 8 to 39 feed the rounds in pairs.
  for (int i = 0; i < 20; i++) {
    uint32_t a = h(uint32_t(2 * i) * rho, me, n_);
    uint32_t b = rol(h(uint32_t(2 * i + 1) * rho, mo, n_), 8);
    k_[size_t(2 * i)] = a + b;
    k_[size_t(2 * i + 1)] = rol(a + 2 * b, 9);
  }
}

uint32_t Twofish::g(uint32_t x) const { return h(x, s_.data(), n_); }

void Twofish::EncryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  uint32_t r[4];
  for (int i = 0; i < 4; i++) r[i] = le32(in + 4 * i) ^ k_[size_t(i)];
  for (int round = 0; round < 16; round++) {
    uint32_t t0 = g(r[0]), t1 = g(rol(r[1], 8));
    uint32_t f0 = t0 + t1 + k_[size_t(2 * round + 8)];
    uint32_t f1 = t0 + 2 * t1 + k_[size_t(2 * round + 9)];
    uint32_t n2 = ror(r[2] ^ f0, 1);
    uint32_t n3 = rol(r[3], 1) ^ f1;
    r[2] = r[0];
    r[3] = r[1];
    r[0] = n2;
    r[1] = n3;
  }
  for (int i = 0; i < 4; i++) {
    // The index shift by two undoes the swap of the last round. The input was read in full before
    // this, so in and out may be the same buffer.
    uint32_t c = r[(i + 2) % 4] ^ k_[size_t(i + 4)];
    for (int b = 0; b < 4; b++) out[4 * i + b] = uint8_t(c >> (8 * b));
  }
}

}  // namespace krav::transport::kcptun
