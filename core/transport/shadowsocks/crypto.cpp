/*
 * Supplies the cryptographic primitives beneath the Shadowsocks formats, built on OpenSSL,
 * libsodium and local ChaCha and RC4 code. NewAEAD, NewKeystream and NewAesBlock choose an
 * implementation by kind, take the AES variant from the key length and return an error instead of
 * an object when the key has the wrong size. The AEADs defined here write the ciphertext followed
 * by a 16-byte tag. Cipher contexts and stream positions sit inside the objects and change with
 * each call, so a keystream must be fed its bytes in order and once only. Kdf turns a password
 * into a master key, and SubKey mixes that key with a salt.
 */
#include "transport/shadowsocks/crypto.hpp"

#include "transport/common/cfb.hpp"

#include "transport/shadowsocks/aead/aead.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::shadowsocks {

namespace {

Error aesKeySizeError(size_t n) { return errorf("invalid AES key size {}", n); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Null stands for a key that is not 16, 24 or 32 bytes long; the factories test for it and return
// aesKeySizeError before building anything.
const EVP_CIPHER* aesCipher(size_t keyLen, const EVP_CIPHER* c128, const EVP_CIPHER* c192, const EVP_CIPHER* c256) {
  switch (keyLen) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

// GCM and ChaCha20-Poly1305 keep their key schedule and take a new nonce
// per call; CCM needs its lengths set again, so it is keyed anew.
class evpAEAD final : public AEAD {
 public:
  evpAEAD(const EVP_CIPHER* cipher, bool ccm, std::span<const uint8_t> key)
      : cipher_(cipher), ccm_(ccm), key_(key.begin(), key.end()), ctx_(EVP_CIPHER_CTX_new()) {
    // Sets the key without a nonce, so that begin can later pass only the nonce and the direction.
    // CCM skips this and is keyed in begin, which is why key_ is kept.
    if (!ccm_) EVP_CipherInit_ex(ctx_.get(), cipher_, nullptr, key_.data(), nullptr, 1);
  }
  size_t NonceSize() const override { return 12; }

  // out needs room for in.size() + 16 bytes: 100 bytes of plaintext fill out[0..99] with
  // ciphertext and out[100..115] with the tag.
  bool Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (!begin(nonce, 1)) return false;
    // CCM mixes the total length into its first block, so it must be told before any data; null
    // buffers mark this call as length only.
    if (ccm_ && EVP_CipherUpdate(c, nullptr, &len, nullptr, int(in.size())) != 1) return false;
    if (EVP_CipherUpdate(c, out, &len, in.data(), int(in.size())) != 1) return false;
    // These modes keep no partial block back, so Final writes nothing more and the tag can go
    // straight behind in.size() bytes.
    if (EVP_CipherFinal_ex(c, out + len, &len) != 1) return false;
    int tagCtrl = ccm_ ? EVP_CTRL_CCM_GET_TAG : EVP_CTRL_AEAD_GET_TAG;
    return EVP_CIPHER_CTX_ctrl(c, tagCtrl, int(kOverhead), out + in.size()) == 1;
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    // A shorter input cannot hold a tag, and the subtraction below would wrap around to a huge
    // size.
    if (in.size() < kOverhead) return false;
    EVP_CIPHER_CTX* c = ctx_.get();
    size_t n = in.size() - kOverhead;
    uint8_t tag[kOverhead];
    std::memcpy(tag, in.data() + n, kOverhead);
    int len = 0;
    if (ccm_) {
      // CCM wants the expected tag before the data. Its one data Update both decrypts and
      // verifies, so its result is the verdict and no Final follows.
      if (!begin(nonce, 0, tag)) return false;
      if (EVP_CipherUpdate(c, nullptr, &len, nullptr, int(n)) != 1) return false;
      return EVP_CipherUpdate(c, out, &len, in.data(), int(n)) == 1;
    }
    if (!begin(nonce, 0)) return false;
    // Here the plaintext reaches out before the tag has been checked. Only the result of Final
    // says whether it is genuine, so a caller must discard out when Open returns false.
    if (EVP_CipherUpdate(c, out, &len, in.data(), int(n)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kOverhead), tag) != 1) return false;
    return EVP_CipherFinal_ex(c, out + len, &len) == 1;
  }

 private:
  bool begin(const uint8_t* nonce, int enc, const uint8_t* tag = nullptr) {
    EVP_CIPHER_CTX* c = ctx_.get();
    // Null cipher and key leave the stored schedule alone; only nonce and direction change.
    if (!ccm_) return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, enc) == 1;
    if (EVP_CipherInit_ex(c, cipher_, nullptr, nullptr, nullptr, enc) != 1) return false;
    // The order is fixed: choose the cipher, set nonce and tag lengths, then give key and nonce,
    // since the last step works with the lengths already set.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr) != 1) return false;
    // When sealing, tag is null and the call sets only the tag length; when opening, it also hands
    // over the tag to compare with.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, int(kOverhead), const_cast<uint8_t*>(tag)) != 1) return false;
    return EVP_CipherInit_ex(c, nullptr, nullptr, key_.data(), nonce, enc) == 1;
  }

  const EVP_CIPHER* cipher_;
  bool ccm_;
  Bytes key_;
  CtxPtr ctx_;
};

// XChaCha20-Poly1305 as HChaCha20 (libsodium) for the nonce's first 16
// bytes and OpenSSL's ChaCha20-Poly1305 under that subkey: OpenSSL's code is
// the faster of the two (the seal/open bench).
class xchachaAEAD final : public AEAD {
 public:
  explicit xchachaAEAD(std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    // Reads 32 bytes unconditionally; NewAEAD has checked the length by then.
    std::memcpy(key_, key.data(), 32);
  }
  ~xchachaAEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }

  bool Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    if (!begin(nonce, 1)) return false;
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (EVP_CipherUpdate(c, out, &len, in.data(), int(in.size())) != 1) return false;
    if (EVP_CipherFinal_ex(c, out + len, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kOverhead), out + in.size()) == 1;
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    if (in.size() < kOverhead) return false;
    size_t n = in.size() - kOverhead;
    uint8_t tag[kOverhead];
    std::memcpy(tag, in.data() + n, kOverhead);
    if (!begin(nonce, 0)) return false;
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (EVP_CipherUpdate(c, out, &len, in.data(), int(n)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kOverhead), tag) != 1) return false;
    return EVP_CipherFinal_ex(c, out + len, &len) == 1;
  }

 private:
  // The 24-byte nonce is split: bytes 0 to 15 go with the key into HChaCha20 to make the subkey,
  // and bytes 16 to 23 become the last 8 bytes of a 12-byte nonce that starts with four zeros.
  // Each nonce means another subkey, so the context is keyed anew on every call.
  bool begin(const uint8_t* nonce, int enc) {
    uint8_t sub[32];
    crypto_core_hchacha20(sub, nonce, key_, nullptr);
    uint8_t iv[12] = {};
    std::memcpy(iv + 4, nonce + 16, 8);
    bool ok = EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, sub, iv, enc) == 1;
    // The context holds its own copy by now, so the subkey is wiped from the stack whether or not
    // the init succeeded.
    sodium_memzero(sub, sizeof sub);
    return ok;
  }

  uint8_t key_[32];
  CtxPtr ctx_;
};

// The RFC 8439 construction over ChaCha of any round count.
class chachaPolyAEAD final : public AEAD {
 public:
  chachaPolyAEAD(std::span<const uint8_t> key, int rounds) : rounds_(rounds) { std::memcpy(key_, key.data(), 32); }
  size_t NonceSize() const override { return 12; }

  bool Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    uint8_t polyKey[64];
    // Block 0 is spent on the Poly1305 key, of which the first 32 bytes are used, and the payload
    // starts at block 1. Sharing a block between them would expose the authentication key.
    ChaChaBlock(key_, 0, nonce, rounds_, polyKey);
    // With the data copied first, xorStream can work in place, so sealing into the same buffer and
    // into another one take the same path.
    if (out != in.data()) std::memmove(out, in.data(), in.size());
    xorStream(nonce, out, in.size());
    // The tag covers the ciphertext, so it has to be computed after the XOR.
    tag(polyKey, out, in.size(), out + in.size());
    sodium_memzero(polyKey, sizeof polyKey);
    return true;
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    if (in.size() < kOverhead) return false;
    size_t n = in.size() - kOverhead;
    uint8_t polyKey[64], want[16];
    ChaChaBlock(key_, 0, nonce, rounds_, polyKey);
    tag(polyKey, in.data(), n, want);
    sodium_memzero(polyKey, sizeof polyKey);
    // Compares in constant time, so timing does not tell how many tag bytes matched. Nothing has
    // been written to out yet, so a rejected packet leaves it untouched.
    if (sodium_memcmp(want, in.data() + n, 16) != 0) return false;
    if (out != in.data()) std::memmove(out, in.data(), n);
    xorStream(nonce, out, n);
    return true;
  }

 private:
  void xorStream(const uint8_t* nonce, uint8_t* p, size_t n) const {
    uint8_t block[64];
    // Starts at 1 because block 0 made the Poly1305 key. 150 bytes use counters 1, 2 and 3 for
    // steps of 64, 64 and 22 bytes.
    for (uint32_t counter = 1; n > 0; ++counter) {
      ChaChaBlock(key_, counter, nonce, rounds_, block);
      size_t step = std::min<size_t>(n, 64);
      for (size_t i = 0; i < step; ++i) p[i] ^= block[i];
      p += step;
      n -= step;
    }
  }
  static void tag(const uint8_t* polyKey, const uint8_t* ct, size_t n, uint8_t out[16]) {
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, polyKey);
    static const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_update(&st, ct, n);
    // Pads to a multiple of 16, so 20 bytes of ciphertext get 12 zeros; a full multiple gets none.
    if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
    uint8_t lens[16] = {};
    uint64_t ctLen = n;
    // The first 8 bytes are the length of the associated data and stay zero, as there is none. The
    // ciphertext length follows in little-endian order: for 20 bytes, lens[8] is 20 and the rest
    // are 0.
    for (int i = 0; i < 8; ++i) lens[8 + i] = uint8_t(ctLen >> (8 * i));
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, out);
  }

  uint8_t key_[32];
  int rounds_;
};

class evpBlock final : public AesBlock {
 public:
  evpBlock(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
      : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(enc_.get(), cipher, nullptr, key.data(), nullptr, 1);
    EVP_CipherInit_ex(dec_.get(), cipher, nullptr, key.data(), nullptr, 0);
    // Padding must be off: with it on, OpenSSL holds back the last decrypted block until Final,
    // and Decrypt would deliver nothing for a single block.
    EVP_CIPHER_CTX_set_padding(enc_.get(), 0);
    EVP_CIPHER_CTX_set_padding(dec_.get(), 0);
  }
  void Encrypt(const uint8_t in[16], uint8_t out[16]) override {
    int len = 0;
    EVP_CipherUpdate(enc_.get(), out, &len, in, 16);
  }
  void Decrypt(const uint8_t in[16], uint8_t out[16]) override {
    int len = 0;
    EVP_CipherUpdate(dec_.get(), out, &len, in, 16);
  }

 private:
  CtxPtr enc_, dec_;
};

class evpStream final : public Keystream {
 public:
  // The context keeps the position in the stream, so successive XOR calls carry on where the last
  // one ended, even inside a block.
  evpStream(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv, int enc)
      : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), iv, enc);
  }
  void XOR(uint8_t* data, size_t n) override {
    int len = 0;
    while (n > 0) {
      // OpenSSL takes the length as an int, so longer data goes through in steps of at most 1 GiB.
      int step = int(std::min<size_t>(n, 1 << 30));
      EVP_CipherUpdate(ctx_.get(), data, &len, data, step);
      data += step;
      n -= size_t(step);
    }
  }

 private:
  CtxPtr ctx_;
};

// AES-CFB decryption: whole blocks in one ECB pass (transport/common/cfb),
// the bytes of a partial block one at a time.
class cfbDecryptStream final : public Keystream {
 public:
  cfbDecryptStream(const EVP_CIPHER* ecb, std::span<const uint8_t> key, const uint8_t iv[16])
      : ctx_(EVP_CIPHER_CTX_new()) {
    // Set up to encrypt although the class decrypts: CFB runs the block cipher forwards in both
    // directions.
    EVP_CipherInit_ex(ctx_.get(), ecb, nullptr, key.data(), nullptr, 1);
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    std::memcpy(feedback_, iv, 16);
  }
  // First finishes a block left open, then takes the whole blocks, then the rest. With used_ at 5
  // and 40 bytes, 11 bytes close the open block, one whole block takes 16, and the last 13 leave
  // used_ at 13.
  void XOR(uint8_t* data, size_t n) override {
    while (n > 0 && used_ != 0) byte(data, n);
    if (n >= 16) {
      const size_t blocks = n / 16;
      uint8_t last[16];
      // The last ciphertext block is the feedback for what comes next, and decrypting in place
      // overwrites it, so it is saved first.
      std::memcpy(last, data + 16 * (blocks - 1), 16);
      int len = 0;
      EVP_CipherUpdate(ctx_.get(), stream_, &len, feedback_, 16);
      CfbDecryptBlocks(ctx_.get(), stream_, data, blocks);
      std::memcpy(feedback_, last, 16);
      data += 16 * blocks;
      n -= 16 * blocks;
    }
    while (n > 0) byte(data, n);
  }

 private:
  // Takes both arguments by reference, so each call moves the caller's loop on by one byte.
  void byte(uint8_t*& data, size_t& n) {
    // Zero means that the previous keystream block is used up and feedback_ holds 16 bytes of
    // ciphertext, or the IV at the start.
    if (used_ == 0) {
      int len = 0;
      EVP_CipherUpdate(ctx_.get(), stream_, &len, feedback_, 16);
    }
    uint8_t c = *data;
    *data = c ^ stream_[used_];
    // Feeds back the ciphertext byte, read before the XOR overwrote it; the plaintext would throw
    // off the following block.
    feedback_[used_] = c;
    used_ = (used_ + 1) % 16;
    ++data;
    --n;
  }
  CtxPtr ctx_;
  uint8_t feedback_[16];
  uint8_t stream_[16];
  size_t used_ = 0;
};

// Libsodium's ChaCha20 (64-bit nonce) and XChaCha20 are stateless with a
// block counter; whole blocks go straight through, a partial one leaves
// its keystream for the next call.
class sodiumStream final : public Keystream {
 public:
  using XorIc = int (*)(unsigned char*, const unsigned char*, unsigned long long, const unsigned char*, uint64_t,
                        const unsigned char*);
  sodiumStream(XorIc fn, std::span<const uint8_t> key, std::span<const uint8_t> nonce) : fn_(fn) {
    std::memcpy(key_, key.data(), 32);
    std::memcpy(nonce_, nonce.data(), nonce.size());
  }
  // On a fresh stream, 100 bytes take block 0 for the first 64, then block 1 is generated for the
  // other 36. That leaves counter_ at 2 and pos_ at 36, and the next call begins with ks_[36].
  void XOR(uint8_t* data, size_t n) override {
    while (n > 0 && pos_ < 64) {
      *data++ ^= ks_[pos_++];
      --n;
    }
    size_t whole = n / 64 * 64;
    if (whole) {
      fn_(data, data, whole, nonce_, counter_, key_);
      counter_ += whole / 64;
      data += whole;
      n -= whole;
    }
    if (n) {
      // XOR over zeros yields the bare keystream, which is kept so that its unused part can serve
      // the next call.
      std::memset(ks_, 0, 64);
      fn_(ks_, ks_, 64, nonce_, counter_++, key_);
      for (pos_ = 0; pos_ < n; ++pos_) data[pos_] ^= ks_[pos_];
    }
  }

 private:
  XorIc fn_;
  uint8_t key_[32];
  uint8_t nonce_[24] = {};
  uint64_t counter_ = 0;
  uint8_t ks_[64] = {};
  // 64 means that no keystream is left over, the right state before the first block.
  size_t pos_ = 64;
};

inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
#define KRAV_QR(a, b, c, d) \
  a += b; d ^= a; d = rotl(d, 16); c += d; b ^= c; b = rotl(b, 12); \
  a += b; d ^= a; d = rotl(d, 8); c += d; b ^= c; b = rotl(b, 7)

// Each pass does a column round and a diagonal round, so rounds has to be even: 8 gives four
// passes.
void chachaRounds(uint32_t x[16], int rounds) {
  for (int i = 0; i < rounds; i += 2) {
    KRAV_QR(x[0], x[4], x[8], x[12]);
    KRAV_QR(x[1], x[5], x[9], x[13]);
    KRAV_QR(x[2], x[6], x[10], x[14]);
    KRAV_QR(x[3], x[7], x[11], x[15]);
    KRAV_QR(x[0], x[5], x[10], x[15]);
    KRAV_QR(x[1], x[6], x[11], x[12]);
    KRAV_QR(x[2], x[7], x[8], x[13]);
    KRAV_QR(x[3], x[4], x[9], x[14]);
  }
}
#undef KRAV_QR

// Fills words 0 to 11 only. The caller must set words 12 to 15 before running the rounds.
void chachaInit(uint32_t s[16], const uint8_t key[32]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = le32(key + 4 * i);
}

// A null from a maker is taken as a wrong key length, and need holds the right one for the
// message. The default branch means LeaGcm, the one kind NewAEAD sends here without its own case.
Result<std::unique_ptr<AEAD>> newOurAEAD(AeadKind kind, std::span<const uint8_t> key) {
  std::unique_ptr<aead::SealerAD> a;
  size_t need = 32;
  switch (kind) {
    case AeadKind::AesGcmSiv:
      a = aead::NewAesGcmSiv(key);
      if (!a) return aesKeySizeError(key.size());
      break;
    case AeadKind::Aegis128L: a = aead::NewAegis128L(key), need = 16; break;
    case AeadKind::Aegis256: a = aead::NewAegis256(key); break;
    case AeadKind::DeoxysII: a = aead::NewDeoxysII(key); break;
    case AeadKind::Aez: a = aead::NewAez(key), need = 48; break;
    default:
      a = aead::NewGcm(aead::NewLea(key));
      if (!a) return errorf("invalid LEA key size {}", key.size());
      break;
  }
  if (!a) return KeySizeError(int(need));
  return std::unique_ptr<AEAD>(std::move(a));
}

}  // namespace

void ChaChaBlock(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], int rounds, uint8_t out[64]) {
  uint32_t s[16], x[16];
  chachaInit(s, key);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = le32(nonce + 4 * i);
  std::memcpy(x, s, sizeof s);
  chachaRounds(x, rounds);
  // Adding the starting state makes the block one-way; without it the rounds could be run
  // backwards to the key.
  for (int i = 0; i < 16; ++i) put32(out + 4 * i, x[i] + s[i]);
}

// Unlike ChaChaBlock, the nonce fills the counter word too and the starting state is not added at
// the end. The output is words 0 to 3 and 12 to 15.
void HChaCha(const uint8_t key[32], const uint8_t nonce[16], int rounds, uint8_t out[32]) {
  uint32_t x[16];
  chachaInit(x, key);
  for (int i = 0; i < 4; ++i) x[12 + i] = le32(nonce + 4 * i);
  chachaRounds(x, rounds);
  for (int i = 0; i < 4; ++i) put32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) put32(out + 16 + 4 * i, x[12 + i]);
}

Rc4::Rc4(std::span<const uint8_t> key) {
  for (int i = 0; i < 256; ++i) s_[i] = uint8_t(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // Repeats the key as often as needed, a 16-byte key 16 times. The key must not be empty, since
    // its size is the divisor.
    j = uint8_t(j + s_[i] + key[size_t(i) % key.size()]);
    std::swap(s_[i], s_[j]);
  }
}

void Rc4::XOR(uint8_t* data, size_t n) {
  // Works on local copies and stores them afterwards, so the next call continues the same
  // keystream. The uint8_t casts give the wrap at 256.
  uint8_t i = i_, j = j_;
  for (size_t k = 0; k < n; ++k) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s_[i]);
    std::swap(s_[i], s_[j]);
    data[k] ^= s_[uint8_t(s_[i] + s_[j])];
  }
  i_ = i;
  j_ = j;
}

Error KeySizeError(int need) { return errorf("key size error: need {} bytes", need); }

std::array<uint8_t, 16> MD5(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 16> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  return out;
}

// Chains MD5: the first digest covers the password, each later one the previous digest and the
// password. A 24-byte key takes two digests, 32 bytes, cut to 24; a 48-byte key takes three. The
// same password thus always gives the same key.
Bytes Kdf(std::string_view password, size_t keyLen) {
  Bytes out;
  std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  std::array<uint8_t, 16> prev{};
  bool first = true;
  while (out.size() < keyLen) {
    prev = first ? MD5(pw) : MD5(prev, pw);
    first = false;
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(keyLen);
  return out;
}

Bytes SubKey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  Bytes out(key.size());
  static const unsigned char info[] = "ss-subkey";
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = out.size();
  EVP_PKEY_derive_init(c);
  EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha1());
  EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), int(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(c, key.data(), int(key.size()));
  // The length 9 leaves out the terminating zero of info; counting it would give another subkey
  // than the peer derives.
  EVP_PKEY_CTX_add1_hkdf_info(c, info, 9);
  EVP_PKEY_derive(c, out.data(), &len);
  EVP_PKEY_CTX_free(c);
  return out;
}

// False means that out must not be used as a salt or nonce.
bool RandomFill(std::span<uint8_t> out) { return RAND_bytes(out.data(), int(out.size())) == 1; }

Result<std::unique_ptr<AEAD>> NewAEAD(AeadKind kind, std::span<const uint8_t> key) {
  switch (kind) {
    case AeadKind::AesGcm: {
      auto c = aesCipher(key.size(), EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm());
      if (!c) return aesKeySizeError(key.size());
      return std::unique_ptr<AEAD>(new evpAEAD(c, false, key));
    }
    case AeadKind::AesCcm: {
      auto c = aesCipher(key.size(), EVP_aes_128_ccm(), EVP_aes_192_ccm(), EVP_aes_256_ccm());
      if (!c) return aesKeySizeError(key.size());
      return std::unique_ptr<AEAD>(new evpAEAD(c, true, key));
    }
    case AeadKind::AesGcmSiv:
    case AeadKind::Aegis128L:
    case AeadKind::Aegis256:
    case AeadKind::DeoxysII:
    case AeadKind::Aez:
    case AeadKind::LeaGcm:
      return newOurAEAD(kind, key);
    default:
      break;
  }
  // The kinds handled above judge their own key length. Those left all copy or read 32 bytes, so
  // the check must precede their construction.
  if (key.size() != 32) return KeySizeError(32);
  switch (kind) {
    case AeadKind::ChaCha20Poly1305: return std::unique_ptr<AEAD>(new evpAEAD(EVP_chacha20_poly1305(), false, key));
    case AeadKind::XChaCha20Poly1305: return std::unique_ptr<AEAD>(new xchachaAEAD(key));
    // A kind not named before ends up here, with 8 rounds and a 12-byte nonce.
    default: return std::unique_ptr<AEAD>(new chachaPolyAEAD(key, 8));
  }
}

Result<std::unique_ptr<AesBlock>> NewAesBlock(std::span<const uint8_t> key) {
  auto c = aesCipher(key.size(), EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb());
  if (!c) return aesKeySizeError(key.size());
  return std::unique_ptr<AesBlock>(new evpBlock(c, key));
}

Result<std::unique_ptr<Keystream>> NewKeystream(StreamKind kind, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv, bool decrypt) {
  switch (kind) {
    case StreamKind::Rc4Md5: {
      // The IV enters through the RC4 key, as MD5 over key and then IV. XOR undoes itself, so
      // decrypt makes no difference here.
      auto k = MD5(key, iv);
      return std::unique_ptr<Keystream>(new Rc4(k));
    }
    case StreamKind::AesCfb:
      // Only CFB decryption can run its blocks in one pass, since all the ciphertext is known
      // beforehand. Encryption needs each block's output for the next and falls through to
      // OpenSSL's own mode.
      if (decrypt) {
        auto ecb = aesCipher(key.size(), EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb());
        if (!ecb) return aesKeySizeError(key.size());
        return std::unique_ptr<Keystream>(new cfbDecryptStream(ecb, key, iv.data()));
      }
      [[fallthrough]];
    case StreamKind::AesCtr: {
      const EVP_CIPHER* c =
          kind == StreamKind::AesCtr
              ? aesCipher(key.size(), EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr())
              : aesCipher(key.size(), EVP_aes_128_cfb128(), EVP_aes_192_cfb128(), EVP_aes_256_cfb128());
      if (!c) return aesKeySizeError(key.size());
      // CFB arrives here only for encryption, so a set decrypt flag can only mean CTR, where both
      // directions do the same XOR.
      return std::unique_ptr<Keystream>(new evpStream(c, key, iv.data(), decrypt ? 0 : 1));
    }
    default:
      break;
  }
  if (key.size() != 32) return KeySizeError(32);
  switch (kind) {
    case StreamKind::ChaCha20:
      // iv must hold at least 8 bytes here, 12 for ChaCha20Ietf and 24 for the default branch;
      // shorter ones are not caught.
      return std::unique_ptr<Keystream>(new sodiumStream(&crypto_stream_chacha20_xor_ic, key, iv.first(8)));
    case StreamKind::ChaCha20Ietf: {
      uint8_t ivc[16] = {};
      // OpenSSL's ChaCha20 takes a 16-byte IV: a 4-byte little-endian block counter, then the
      // 12-byte nonce. The zeros in front start the stream at block 0.
      std::memcpy(ivc + 4, iv.data(), 12);
      return std::unique_ptr<Keystream>(new evpStream(EVP_chacha20(), key, ivc, 1));
    }
    default:
      return std::unique_ptr<Keystream>(new sodiumStream(&crypto_stream_xchacha20_xor_ic, key, iv.first(24)));
  }
}

}  // namespace krav::transport::shadowsocks
