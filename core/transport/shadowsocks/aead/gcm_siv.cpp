// AES-GCM-SIV (RFC 8452): AES from OpenSSL, which has no GCM-SIV of its own;
// POLYVAL ours. Every nonce derives its own authentication and encryption
// keys, so the encryption context is keyed again per message.
#include "transport/shadowsocks/aead/aead.hpp"
#include "transport/shadowsocks/aead/ops.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace krav::transport::shadowsocks::aead {

namespace {

// Seals and opens messages by deriving fresh keys from the nonce, hashing the plaintext into a
// tag, and using that tag as the starting counter. Both directions call derive first, because
// computeTag and ctr read the authKey_ and enc_ it leaves behind. Sealing then computes the tag
// before encrypting, while opening decrypts before recomputing it. As each message overwrites this
// shared state, calls on one object must not overlap.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

class gcmSiv final : public SealerAD {
 public:
  explicit gcmSiv(std::span<const uint8_t> key)
      : cipher_(key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb()),
        keyLen_(key.size()),
        kgk_(EVP_CIPHER_CTX_new()),
        enc_(EVP_CIPHER_CTX_new()),
        ni_(UseInstructions()) {
    EVP_EncryptInit_ex(kgk_.get(), cipher_, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(kgk_.get(), 0);
    // This key is only a placeholder that binds the cipher to the context; derive replaces it
    // before the first block is encrypted.
    EVP_EncryptInit_ex(enc_.get(), cipher_, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(enc_.get(), 0);
  }
  // The two contexts clear their own key material when CtxFree releases them.
  ~gcmSiv() override { OPENSSL_cleanse(authKey_, sizeof authKey_); }
  size_t NonceSize() const override { return 12; }

  void SealAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    uint8_t tag[16];
    derive(nonce);
    computeTag(nonce, ad, in.data(), in.size(), tag);
    ctr(tag, in.data(), in.size(), out);
    std::memcpy(out + in.size(), tag, 16);
  }

  bool OpenAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    if (in.size() < 16) return false;
    size_t n = in.size() - 16;
    uint8_t tag[16], want[16];
    std::memcpy(tag, in.data() + n, 16);
    derive(nonce);
    // The plaintext is needed to recompute the tag, so out holds unverified data until the
    // comparison, and a mismatch wipes it.
    ctr(tag, in.data(), n, out);
    computeTag(nonce, ad, out, n, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      OPENSSL_cleanse(out, n);
      return false;
    }
    return true;
  }

 private:
  // Blocks le32(i) || nonce under the key-generating key, 8 bytes of each.
  void derive(const uint8_t* nonce) {
    uint8_t blocks[6 * 16], outb[6 * 16];
    // Each block yields 8 key bytes: two blocks for the 16-byte authentication key, then two for a
    // 16-byte or four for a 32-byte encryption key.
    size_t count = keyLen_ == 16 ? 4 : 6;
    for (size_t i = 0; i < count; ++i) {
      uint8_t* b = blocks + 16 * i;
      b[0] = uint8_t(i), b[1] = b[2] = b[3] = 0;
      std::memcpy(b + 4, nonce, 12);
    }
    int len = 0;
    EVP_EncryptUpdate(kgk_.get(), outb, &len, blocks, int(16 * count));
    for (size_t i = 0; i < 2; ++i) std::memcpy(authKey_ + 8 * i, outb + 16 * i, 8);
    uint8_t encKey[32];
    for (size_t i = 2; i < count; ++i) std::memcpy(encKey + 8 * (i - 2), outb + 16 * i, 8);
    // A null cipher keeps the one chosen in the constructor and changes only the key. With a
    // 16-byte key, just the first half of encKey is filled and read.
    EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, encKey, nullptr);
    OPENSSL_cleanse(encKey, sizeof encKey);
    OPENSSL_cleanse(outb, sizeof outb);
  }

  void computeTag(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* plain, size_t n,
                  uint8_t tag[16]) {
    Polyval p;
    PolyvalInit(p, authKey_, ni_);
    PolyvalBytes(p, ad.data(), ad.size());
    PolyvalBytes(p, plain, n);
    uint8_t lens[16];
    // Lengths are in bits, little-endian: 20 bytes of associated data give 160, so lens starts
    // with 0xA0. They also tell apart inputs that zero padding would make equal.
    uint64_t adBits = uint64_t(ad.size()) * 8, ptBits = uint64_t(n) * 8;
    std::memcpy(lens, &adBits, 8);
    std::memcpy(lens + 8, &ptBits, 8);
    PolyvalBlocks(p, lens, 1);
    uint8_t s[16];
    storeU128(s, p.s);
    for (int i = 0; i < 12; ++i) s[i] ^= nonce[i];
    // Clearing this bit keeps the tag's input block distinct from the counter blocks, which ctr
    // makes with the same bit set under the same key.
    s[15] &= 0x7F;
    int len = 0;
    EVP_EncryptUpdate(enc_.get(), tag, &len, s, 16);
  }

  // Counter blocks from the tag with its top bit set; the first 32 bits
  // count up little-endian.
  void ctr(const uint8_t tag[16], const uint8_t* in, size_t n, uint8_t* out) {
    constexpr size_t kBatch = 64;
    uint8_t blocks[kBatch * 16], ks[kBatch * 16];
    uint8_t base[16];
    std::memcpy(base, tag, 16);
    base[15] |= 0x80;
    // c wraps modulo 2^32 without carrying into byte 4: after ff ff ff ff comes 00 00 00 00, and
    // the other 12 bytes stay those of base.
    uint32_t c = uint32_t(base[0]) | uint32_t(base[1]) << 8 | uint32_t(base[2]) << 16 | uint32_t(base[3]) << 24;
    for (size_t i = 0; i < kBatch; ++i) std::memcpy(blocks + 16 * i, base, 16);
    while (n > 0) {
      // For 1030 bytes the first pass takes 1024 bytes in 64 blocks and the second takes 6 bytes
      // from one block; c runs on between passes.
      size_t step = std::min(n, kBatch * 16), nb = (step + 15) / 16;
      for (size_t i = 0; i < nb; ++i, ++c) {
        uint8_t* b = blocks + 16 * i;
        b[0] = uint8_t(c), b[1] = uint8_t(c >> 8), b[2] = uint8_t(c >> 16), b[3] = uint8_t(c >> 24);
      }
      int len = 0;
      EVP_EncryptUpdate(enc_.get(), ks, &len, blocks, int(16 * nb));
      xorBytes(out, in, ks, step);
      in += step;
      out += step;
      n -= step;
    }
  }

  const EVP_CIPHER* cipher_;
  size_t keyLen_;
  Ctx kgk_, enc_;
  bool ni_;
  uint8_t authKey_[16] = {};
};

}  // namespace

std::unique_ptr<SealerAD> NewAesGcmSiv(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  return std::make_unique<gcmSiv>(key);
}

}  // namespace krav::transport::shadowsocks::aead
