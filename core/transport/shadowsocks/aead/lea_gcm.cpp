// LEA (the Korean standard block cipher, 128-bit blocks, 128/192/256-bit
// keys) and GCM over any 128-bit block cipher. GHASH runs as POLYVAL on
// byte-reversed blocks (RFC 8452, appendix A), so it shares POLYVAL's
// carry-less multiply instruction and portable path.
#include "transport/shadowsocks/aead/aead.hpp"
#include "transport/shadowsocks/aead/ops.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace krav::transport::shadowsocks::aead {

namespace {

// Implements LEA with its key schedule, and a GCM sealer that works through the Block128
// interface. The lea constructor expands the key into round words, which the scalar and four-block
// paths both read and must turn into identical output. The gcm constructor encrypts a zero block
// to get its hash key and keeps it in POLYVAL form. After that, ctr produces the keystream and tag
// hashes associated data, ciphertext and lengths. Sealing encrypts first and tags the result,
// while opening checks the tag before it decrypts.
constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

constexpr uint32_t rol(uint32_t v, unsigned k) {
  k &= 31;
  // A zero count is handled apart because shifting a 32-bit value by 32 is undefined. Counts reach
  // 36 in the 256-bit schedule (i = 31, k = 5), which the mask turns into 4.
  return k ? (v << k) | (v >> (32 - k)) : v;
}
constexpr uint32_t ror(uint32_t v, unsigned k) { return rol(v, 32 - (k & 31)); }

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

class lea final : public Block128 {
 public:
  // The key must be 16, 24 or 32 bytes, which NewLea checks; any word count other than 4 or 6
  // falls into the 256-bit branch.
  explicit lea(std::span<const uint8_t> key) {
    uint32_t t[8];
    size_t words = key.size() / 4;
    for (size_t i = 0; i < words; ++i) t[i] = le32(key.data() + 4 * i);
    static constexpr unsigned kShift[6] = {1, 3, 6, 11, 13, 17};
    if (words == 4) {
      rounds_ = 24;
      for (unsigned i = 0; i < 24; ++i) {
        uint32_t d = kDelta[i % 4];
        for (unsigned k = 0; k < 4; ++k) t[k] = rol(t[k] + rol(d, i + k), kShift[k]);
        // Four state words fill six round-key slots, so t[1] serves three times. This lets all key
        // sizes share one round function.
        uint32_t rk[6] = {t[0], t[1], t[2], t[1], t[3], t[1]};
        std::memcpy(rk_[i], rk, sizeof rk);
      }
    } else if (words == 6) {
      rounds_ = 28;
      for (unsigned i = 0; i < 28; ++i) {
        uint32_t d = kDelta[i % 6];
        for (unsigned k = 0; k < 6; ++k) t[k] = rol(t[k] + rol(d, i + k), kShift[k]);
        std::memcpy(rk_[i], t, 6 * 4);
      }
    } else {
      rounds_ = 32;
      for (unsigned i = 0; i < 32; ++i) {
        uint32_t d = kDelta[i % 8];
        for (unsigned k = 0; k < 6; ++k) {
          // Each round updates six of the eight words and the window moves on by six: round 0
          // takes words 0 to 5, round 1 takes 6, 7, 0, 1, 2, 3. The round key below must read the
          // same window in the same order.
          uint32_t& w = t[(6 * i + k) % 8];
          w = rol(w + rol(d, i + k), kShift[k]);
        }
        for (unsigned k = 0; k < 6; ++k) rk_[i][k] = t[(6 * i + k) % 8];
      }
    }
    OPENSSL_cleanse(t, sizeof t);
  }
  ~lea() override { OPENSSL_cleanse(rk_, sizeof rk_); }

  // Takes groups of four while they last, then single blocks: 7 blocks make one call of encrypt4
  // and three of Encrypt.
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const override {
    size_t i = 0;
#if defined(__x86_64__)
    if (simd_)
      for (; i + 4 <= blocks; i += 4) encrypt4(in + 16 * i, out + 16 * i);
#endif
    for (; i < blocks; ++i) Encrypt(in + 16 * i, out + 16 * i);
  }

  void Encrypt(const uint8_t in[16], uint8_t out[16]) const override {
    uint32_t x0 = le32(in), x1 = le32(in + 4), x2 = le32(in + 8), x3 = le32(in + 12);
    for (int i = 0; i < rounds_; ++i) {
      const uint32_t* k = rk_[i];
      uint32_t n0 = rol((x0 ^ k[0]) + (x1 ^ k[1]), 9);
      uint32_t n1 = ror((x1 ^ k[2]) + (x2 ^ k[3]), 5);
      uint32_t n2 = ror((x2 ^ k[4]) + (x3 ^ k[5]), 3);
      // All three new words come from the old state, so they are computed before this shift, and
      // x3 must take x0 before x0 is replaced.
      x3 = x0, x0 = n0, x1 = n1, x2 = n2;
    }
    put32(out, x0), put32(out + 4, x1), put32(out + 8, x2), put32(out + 12, x3);
  }

 private:
#if defined(__x86_64__)
  static __m128i rol4(__m128i v, int k) { return _mm_or_si128(_mm_slli_epi32(v, k), _mm_srli_epi32(v, 32 - k)); }
  // Four blocks, word j of each in one register.
  void encrypt4(const uint8_t* in, uint8_t* out) const {
    auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i b0 = ld(in), b1 = ld(in + 16), b2 = ld(in + 32), b3 = ld(in + 48);
    // Transposes the 4 x 4 matrix of words, so x0 holds word 0 of all four blocks, x1 word 1, and
    // so on. The unpacks after the rounds turn it back.
    __m128i t0 = _mm_unpacklo_epi32(b0, b1), t1 = _mm_unpacklo_epi32(b2, b3);
    __m128i t2 = _mm_unpackhi_epi32(b0, b1), t3 = _mm_unpackhi_epi32(b2, b3);
    __m128i x0 = _mm_unpacklo_epi64(t0, t1), x1 = _mm_unpackhi_epi64(t0, t1);
    __m128i x2 = _mm_unpacklo_epi64(t2, t3), x3 = _mm_unpackhi_epi64(t2, t3);
    for (int i = 0; i < rounds_; ++i) {
      const uint32_t* k = rk_[i];
      auto kv = [&](int j) { return _mm_set1_epi32(int(k[j])); };
      __m128i n0 = rol4(_mm_add_epi32(_mm_xor_si128(x0, kv(0)), _mm_xor_si128(x1, kv(1))), 9);
      // Left by 27 is the scalar path's right by 5, and left by 29 below is its right by 3.
      __m128i n1 = rol4(_mm_add_epi32(_mm_xor_si128(x1, kv(2)), _mm_xor_si128(x2, kv(3))), 27);
      __m128i n2 = rol4(_mm_add_epi32(_mm_xor_si128(x2, kv(4)), _mm_xor_si128(x3, kv(5))), 29);
      x3 = x0, x0 = n0, x1 = n1, x2 = n2;
    }
    t0 = _mm_unpacklo_epi32(x0, x1), t1 = _mm_unpacklo_epi32(x2, x3);
    t2 = _mm_unpackhi_epi32(x0, x1), t3 = _mm_unpackhi_epi32(x2, x3);
    auto st = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    st(out, _mm_unpacklo_epi64(t0, t1));
    st(out + 16, _mm_unpackhi_epi64(t0, t1));
    st(out + 32, _mm_unpacklo_epi64(t2, t3));
    st(out + 48, _mm_unpackhi_epi64(t2, t3));
  }
#endif

  int rounds_ = 0;
  // Only the first rounds_ rows are filled: 24, 28 or 32 by key size.
  uint32_t rk_[32][6];
  // encrypt4 needs only SSE2, which x86-64 includes, yet it follows the common switch, so
  // ForcePortable also selects the scalar path for objects made later.
  bool simd_ = UseInstructions();
};

// Reads both halves before writing, so in and out may be the same block.
void reverse16(const uint8_t* in, uint8_t* out) {
  uint64_t lo, hi;
  std::memcpy(&lo, in, 8);
  std::memcpy(&hi, in + 8, 8);
  lo = __builtin_bswap64(lo), hi = __builtin_bswap64(hi);
  std::memcpy(out, &hi, 8);
  std::memcpy(out + 8, &lo, 8);
}

class gcm final : public SealerAD {
 public:
  explicit gcm(std::unique_ptr<Block128> b) : b_(std::move(b)), ni_(UseInstructions()) {
    uint8_t zero[16] = {}, h[16], r[16];
    b_->Encrypt(zero, h);
    // POLYVAL's key: x times the reversed H.
    reverse16(h, r);
    U128 v = loadU128(r);
    // The top bit must be saved before the shift drops it, and v.lo must still be unshifted when
    // its top bit moves into v.hi.
    bool carry = v.hi >> 63;
    v.hi = v.hi << 1 | v.lo >> 63;
    v.lo <<= 1;
    // Reduces by x^128 + x^127 + x^126 + x^121 + 1. With only bit 127 set, the shift leaves zero
    // and this gives hi = 0xC200000000000000, lo = 1.
    if (carry) v.hi ^= 0xC200000000000000ull, v.lo ^= 1;
    storeU128(key_, v);
    OPENSSL_cleanse(h, sizeof h);
    OPENSSL_cleanse(r, sizeof r);
  }
  ~gcm() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t NonceSize() const override { return 12; }

  void SealAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    ctr(nonce, in.data(), in.size(), out);
    tag(nonce, ad, out, in.size(), out + in.size());
  }
  bool OpenAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    if (in.size() < 16) return false;
    size_t n = in.size() - 16;
    uint8_t want[16];
    // The tag covers the ciphertext, so it is checked before anything is decrypted, and a failed
    // call leaves out untouched.
    tag(nonce, ad, in.data(), n, want);
    if (CRYPTO_memcmp(want, in.data() + n, 16) != 0) return false;
    ctr(nonce, in.data(), n, out);
    return true;
  }

 private:
  // Counter blocks from nonce || 2 on (1 is the tag's), the last 32 bits
  // big-endian.
  void ctr(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) const {
    constexpr size_t kBatch = 64;
    uint8_t cb[kBatch * 16], ks[kBatch * 16];
    for (size_t i = 0; i < kBatch; ++i) std::memcpy(cb + 16 * i, nonce, 12);
    // The 32-bit counter allows 2^32 - 2 blocks per message; beyond that it would wrap to 0 and
    // then to the tag's own block 1.
    for (uint32_t c = 2; n > 0;) {
      size_t step = std::min(n, sizeof ks), nb = (step + 15) / 16;
      for (size_t i = 0; i < nb; ++i, ++c) {
        uint8_t* b = cb + 16 * i;
        b[12] = uint8_t(c >> 24), b[13] = uint8_t(c >> 16), b[14] = uint8_t(c >> 8), b[15] = uint8_t(c);
      }
      b_->EncryptBlocks(cb, ks, nb);
      xorBytes(out, in, ks, step);
      in += step, out += step, n -= step;
    }
  }

  // Reversed blocks into POLYVAL, a batch at a time; the tail zero-padded.
  void feed(Polyval& p, const uint8_t* in, size_t n) const {
    uint8_t buf[64 * 16];
    while (n > 0) {
      size_t step = std::min<size_t>(n, sizeof buf), nb = (step + 15) / 16;
      uint8_t last[16] = {};
      for (size_t i = 0; i < nb; ++i) {
        const uint8_t* src = in + 16 * i;
        // True only for a short final block, as full batches are multiples of 16. For n = 20,
        // block 1 copies 4 bytes and the rest of last stays zero.
        if (16 * i + 16 > step) {
          std::memcpy(last, src, step - 16 * i);
          src = last;
        }
        reverse16(src, buf + 16 * i);
      }
      PolyvalBlocks(p, buf, nb);
      in += step, n -= step;
    }
  }

  void tag(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* ct, size_t n, uint8_t out[16]) const {
    Polyval p;
    PolyvalInit(p, key_, ni_);
    // Associated data and ciphertext go in by separate calls because each call pads its own tail;
    // joined, they would hash differently.
    feed(p, ad.data(), ad.size());
    feed(p, ct, n);
    uint8_t lens[16];
    uint64_t a = uint64_t(ad.size()) * 8, c = uint64_t(n) * 8;
    // GHASH wants the bit lengths big-endian, and feed reverses this block like the others. For 20
    // bytes of associated data, 160 puts 0xA0 in lens[7].
    for (int i = 0; i < 8; ++i) lens[7 - i] = uint8_t(a >> (8 * i)), lens[15 - i] = uint8_t(c >> (8 * i));
    feed(p, lens, 16);
    uint8_t s[16], g[16], j0[16], e[16];
    storeU128(s, p.s);
    reverse16(s, g);
    std::memcpy(j0, nonce, 12);
    j0[12] = j0[13] = j0[14] = 0, j0[15] = 1;
    b_->Encrypt(j0, e);
    // The hash is masked with the encryption of nonce || 1, a block the keystream never uses
    // within the counter's range.
    for (int i = 0; i < 16; ++i) out[i] = g[i] ^ e[i];
  }

  std::unique_ptr<Block128> b_;
  bool ni_;
  uint8_t key_[16];
};

}  // namespace

std::unique_ptr<Block128> NewLea(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return nullptr;
  return std::make_unique<lea>(key);
}

// Passing a null block through as null lets NewGcm(NewLea(key)) report a bad key size without a
// separate check.
std::unique_ptr<SealerAD> NewGcm(std::unique_ptr<Block128> block) {
  if (!block) return nullptr;
  return std::make_unique<gcm>(std::move(block));
}

}  // namespace krav::transport::shadowsocks::aead
