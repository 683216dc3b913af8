/*
 * Turns a cipher name and a 32-byte packet key into an object that encrypts and decrypts packets
 * in place. NewBlockCrypt picks the implementation: OpenSSL in CFB mode, a local CFB loop over a
 * block function, Salsa20, a fixed XOR pad, or a cipher that does nothing. The CFB ones start
 * every packet from the same initial vector, so packets can be handled in any order. Keys are
 * fixed at construction; what changes later is EvpCfb's pools of contexts, kept under a mutex.
 */
#include "transport/kcptun/crypt.hpp"

#include "transport/common/cfb.hpp"

#include "transport/kcptun/twofish.hpp"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace krav::transport::kcptun {

namespace kcptun_crypt {

// Ciphers with 8-byte blocks use only the first 8 of these bytes.
constexpr uint8_t kInitialVector[16] = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
constexpr std::string_view kSaltXor = "sH3CIVoF#rWLtJo6";
constexpr size_t kXorPadSize = 1500;

// Blowfish and CAST5 live in OpenSSL's legacy provider: loaded into a
// library context of our own, the process's default context stays as it is.
OSSL_LIB_CTX* legacyContext() {
  // The static runs its initializer once, even with several threads calling. A failed load is
  // remembered too: later calls get the same null and don't try again.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (!c) return c;
    if (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default")) {
      OSSL_LIB_CTX_free(c);
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

// Owns the fetched ciphers and three pools of ready contexts: CFB encryption, CFB decryption and
// ECB. A call takes a context out of its pool, or makes one when the pool is empty, and puts it
// back afterwards. The mutex covers only the list operations, so const calls from several threads
// run their ciphers in parallel, each on its own context.
class EvpCfb final : public BlockCrypt {
 public:
  // ecb, when given, is the same cipher in ECB mode (16-byte blocks): it
  // takes over decryption.
  EvpCfb(EVP_CIPHER* cipher, std::vector<uint8_t> key, EVP_CIPHER* ecb = nullptr)
      : cipher_(cipher), ecb_(ecb), key_(std::move(key)) {
    // The initial vector never changes, so its encryption, the first 16 keystream bytes of every
    // packet, is computed once here. If that fails, ecb_ is dropped and Decrypt uses the ordinary
    // CFB context instead.
    if (ecb_) {
      EVP_CIPHER_CTX* c = takeEcb();
      int n = 0;
      if (!c || !EVP_CipherUpdate(c, firstStream_, &n, kInitialVector, 16)) {
        EVP_CIPHER_free(ecb_);
        ecb_ = nullptr;
      }
      if (c) giveEcb(c);
    }
  }
  ~EvpCfb() override {
    for (auto* c : freeEnc_) EVP_CIPHER_CTX_free(c);
    for (auto* c : freeDec_) EVP_CIPHER_CTX_free(c);
    for (auto* c : freeEcb_) EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher_);
    if (ecb_) EVP_CIPHER_free(ecb_);
  }
  void Encrypt(std::span<uint8_t> b) const override { run(b, 1); }
  void Decrypt(std::span<uint8_t> b) const override {
    if (ecb_)
      decryptByEcb(b);
    else
      run(b, 0);
  }

 private:
  // Contexts keep their key schedule: a packet only sets the IV again.
  EVP_CIPHER_CTX* take(int enc) const {
    {
      std::lock_guard lock(mu_);
      auto& list = enc ? freeEnc_ : freeDec_;
      if (!list.empty()) {
        auto* c = list.back();
        list.pop_back();
        return c;
      }
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Blowfish takes 32 key bytes: the length is set before the key.
    if (c && EVP_CipherInit_ex2(c, cipher_, nullptr, nullptr, enc, nullptr) &&
        EVP_CIPHER_CTX_set_key_length(c, int(key_.size())) &&
        EVP_CipherInit_ex2(c, nullptr, key_.data(), kInitialVector, enc, nullptr)) {
      EVP_CIPHER_CTX_set_padding(c, 0);
      return c;
    }
    // Reached when a setup step failed or c is null; EVP_CIPHER_CTX_free accepts null.
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  void give(EVP_CIPHER_CTX* c, int enc) const {
    std::lock_guard lock(mu_);
    (enc ? freeEnc_ : freeDec_).push_back(c);
  }
  void run(std::span<uint8_t> b, int enc) const {
    EVP_CIPHER_CTX* c = take(enc);
    if (!c) return;
    int n = 0;
    // A pooled context still holds the feedback of its last packet. Setting the vector again, with
    // null cipher and key, returns it to the start and keeps the key schedule.
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, kInitialVector, enc, nullptr))
      EVP_CipherUpdate(c, b.data(), &n, b.data(), int(b.size()));
    give(c, enc);
  }
  EVP_CIPHER_CTX* takeEcb() const {
    {
      std::lock_guard lock(mu_);
      if (!freeEcb_.empty()) {
        auto* c = freeEcb_.back();
        freeEcb_.pop_back();
        return c;
      }
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The direction is 1 (encrypt) although this serves decryption: CFB makes its keystream with
    // the forward block function both ways.
    if (c && EVP_CipherInit_ex2(c, ecb_, key_.data(), nullptr, 1, nullptr)) {
      EVP_CIPHER_CTX_set_padding(c, 0);
      return c;
    }
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  void giveEcb(EVP_CIPHER_CTX* c) const {
    std::lock_guard lock(mu_);
    freeEcb_.push_back(c);
  }
  // CFB decryption of whole blocks in one ECB pass (transport/common/cfb).
  void decryptByEcb(std::span<uint8_t> b) const {
    EVP_CIPHER_CTX* c = takeEcb();
    // Without an ECB context the plain CFB path gives the same plaintext, only more slowly.
    if (!c) return run(b, 0);
    uint8_t stream[16];
    std::memcpy(stream, firstStream_, 16);
    // The ECB pass takes whole blocks and the loop below the rest: 1350 bytes are 84 blocks (1344
    // bytes) and a tail of 6, XORed with the keystream block left in stream.
    const size_t whole = b.size() / 16;
    // A failed pass leaves the rest as it came: its checksum fails.
    if (CfbDecryptBlocks(c, stream, b.data(), whole)) {
      uint8_t* tail = b.data() + 16 * whole;
      for (size_t i = 0; i < b.size() % 16; i++) tail[i] ^= stream[i];
    }
    giveEcb(c);
  }
  EVP_CIPHER* cipher_;
  EVP_CIPHER* ecb_;
  std::vector<uint8_t> key_;
  uint8_t firstStream_[16] = {};
  mutable std::mutex mu_;
  mutable std::vector<EVP_CIPHER_CTX*> freeEnc_, freeDec_, freeEcb_;
};

// CFB over a block function of ours (TEA, XTEA: 8 bytes; Twofish: 16).
class CfbBlock final : public BlockCrypt {
 public:
  // size is the block length of f and must not exceed 16, the size of the keystream buffers below.
  // f must be the forward (encrypting) function; CFB needs no inverse.
  CfbBlock(size_t size, std::function<void(const uint8_t*, uint8_t*)> f) : size_(size), f_(std::move(f)) {}
  void Encrypt(std::span<uint8_t> b) const override {
    uint8_t tbl[16];
    f_(kInitialVector, tbl);
    size_t i = 0;
    for (; i + size_ <= b.size(); i += size_) {
      for (size_t k = 0; k < size_; k++) b[i + k] ^= tbl[k];
      // b[i] is ciphertext by now, and that is what feeds the next keystream block. With 8-byte
      // blocks, a 20-byte packet takes this loop twice and leaves 4 bytes for the one after it.
      f_(&b[i], tbl);
    }
    for (size_t k = 0; i + k < b.size(); k++) b[i + k] ^= tbl[k];
  }
  void Decrypt(std::span<uint8_t> b) const override {
    uint8_t tbl[16], next[16];
    f_(kInitialVector, tbl);
    size_t i = 0;
    for (; i + size_ <= b.size(); i += size_) {
      // The next keystream block comes from the ciphertext, so it has to be computed before the
      // XOR below overwrites that ciphertext in place.
      f_(&b[i], next);
      for (size_t k = 0; k < size_; k++) b[i + k] ^= tbl[k];
      std::memcpy(tbl, next, size_);
    }
    for (size_t k = 0; i + k < b.size(); k++) b[i + k] ^= tbl[k];
  }

 private:
  size_t size_;
  std::function<void(const uint8_t*, uint8_t*)> f_;
};

class Salsa20 final : public BlockCrypt {
 public:
  explicit Salsa20(std::span<const uint8_t, 32> key) { std::memcpy(key_, key.data(), 32); }
  void Encrypt(std::span<uint8_t> b) const override { run(b); }
  void Decrypt(std::span<uint8_t> b) const override { run(b); }

 private:
  void run(std::span<uint8_t> b) const {
    if (b.size() <= 8) return;
    // The first 8 bytes serve as the nonce and stay unencrypted, so the receiver can read them
    // back. The XOR starts at byte 8 and undoes itself, which is why both directions share run.
    crypto_stream_salsa20_xor(b.data() + 8, b.data() + 8, b.size() - 8, b.data(), key_);
  }
  uint8_t key_[32];
};

class XorPad final : public BlockCrypt {
 public:
  // Stretches the key once, with 32 PBKDF2 iterations, into a pad of kXorPadSize bytes that is
  // reused from its start for each packet.
  explicit XorPad(std::span<const uint8_t, 32> pass) : pad_(kXorPadSize) {
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass.data()), 32,
                           reinterpret_cast<const uint8_t*>(kSaltXor.data()), int(kSaltXor.size()), 32, int(pad_.size()),
                           pad_.data());
  }
  void Encrypt(std::span<uint8_t> b) const override { run(b); }
  void Decrypt(std::span<uint8_t> b) const override { run(b); }

 private:
  void run(std::span<uint8_t> b) const {
    // The smaller length keeps the index inside the pad; bytes from 1500 on are not changed.
    size_t n = std::min(b.size(), pad_.size());
    for (size_t i = 0; i < n; i++) b[i] ^= pad_[i];
  }
  std::vector<uint8_t> pad_;
};

// Unlike the null pointer returned for "null", this is a real object, so a caller that tests the
// pointer still sees a cipher.
class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) const override {}
  void Decrypt(std::span<uint8_t>) const override {}
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

Result<BlockCryptPtr> evp(OSSL_LIB_CTX* ctx, const char* name, std::span<const uint8_t> key,
                          const char* ecbName = nullptr) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(ctx, name, nullptr);
  if (!c) return errorf("kcptun: cipher {} is not available", name);
  // A failed ECB fetch is no error: the null only turns off the faster decryption. EvpCfb takes
  // over both fetched ciphers and frees them.
  EVP_CIPHER* ecb = ecbName ? EVP_CIPHER_fetch(ctx, ecbName, nullptr) : nullptr;
  return BlockCryptPtr(std::make_shared<EvpCfb>(c, std::vector<uint8_t>(key.begin(), key.end()), ecb));
}

}  // namespace kcptun_crypt
using namespace kcptun_crypt;

// One cycle is two Feistel rounds, so 8 cycles make 16 rounds. The second line must see the v0
// just updated, and the sums rely on uint32_t wrapping modulo 2^32.
void TeaEncrypt(const uint8_t key[16], int cycles, const uint8_t in[8], uint8_t out[8]) {
  uint32_t v0 = be32(in), v1 = be32(in + 4);
  uint32_t k0 = be32(key), k1 = be32(key + 4), k2 = be32(key + 8), k3 = be32(key + 12);
  uint32_t sum = 0;
  for (int i = 0; i < cycles; i++) {
    sum += 0x9e3779b9u;
    v0 += ((v1 << 4) + k0) ^ (v1 + sum) ^ ((v1 >> 5) + k1);
    v1 += ((v0 << 4) + k2) ^ (v0 + sum) ^ ((v0 >> 5) + k3);
  }
  putBe32(out, v0);
  putBe32(out + 4, v1);
}

void XteaEncrypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]) {
  uint32_t v0 = be32(in), v1 = be32(in + 4);
  uint32_t k[4] = {be32(key), be32(key + 4), be32(key + 8), be32(key + 12)};
  uint32_t sum = 0;
  for (int i = 0; i < 32; i++) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    // The sum moves on between the two half-rounds, which changes the key word chosen. In the
    // first cycle v0 uses k[0] (sum is 0) and v1 uses k[3] (bits 11 and 12 of 0x9e3779b9 are both
    // set); the second cycle's v0 then uses k[1].
    sum += 0x9e3779b9u;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
  }
  putBe32(out, v0);
  putBe32(out + 4, v1);
}

std::array<uint8_t, 32> PacketKey(std::string_view key) {
  std::array<uint8_t, 32> out{};
  static constexpr std::string_view kSalt = "kcp-go";
  PKCS5_PBKDF2_HMAC_SHA1(key.data(), int(key.size()), reinterpret_cast<const uint8_t*>(kSalt.data()),
                         int(kSalt.size()), 4096, 32, out.data());
  return out;
}

Result<BlockCryptPtr> NewBlockCrypt(std::string_view crypt, std::span<const uint8_t, 32> pass) {
  std::span<const uint8_t> p(pass.data(), 32);
  // A null pointer here is a success, so callers have to check the pointer as well as the result.
  if (crypt == "null") return BlockCryptPtr();
  if (crypt == "none") return BlockCryptPtr(std::make_shared<NoneCrypt>());
  if (crypt == "aes") return evp(nullptr, "AES-256-CFB", p, "AES-256-ECB");
  // Ciphers with shorter keys take a prefix of the 32-byte packet key: 16 bytes here, 24 for
  // aes-192 and 3des.
  if (crypt == "aes-128") return evp(nullptr, "AES-128-CFB", p.first(16), "AES-128-ECB");
  if (crypt == "aes-192") return evp(nullptr, "AES-192-CFB", p.first(24), "AES-192-ECB");
  if (crypt == "3des") return evp(nullptr, "DES-EDE3-CFB", p.first(24));
  if (crypt == "blowfish" || crypt == "cast5") {
    OSSL_LIB_CTX* legacy = legacyContext();
    if (!legacy) return errorf("kcptun: crypt {} needs OpenSSL's legacy provider, which did not load", crypt);
    if (crypt == "blowfish") return evp(legacy, "BF-CFB", p);
    return evp(legacy, "CAST5-CFB", p.first(16));
  }
  if (crypt == "salsa20") return BlockCryptPtr(std::make_shared<Salsa20>(pass));
  if (crypt == "xor") return BlockCryptPtr(std::make_shared<XorPad>(pass));
  if (crypt == "tea" || crypt == "xtea") {
    // The lambdas below capture this copy by value, so the cipher doesn't depend on the caller's
    // pass staying alive.
    std::array<uint8_t, 16> k{};
    std::memcpy(k.data(), pass.data(), 16);
    if (crypt == "tea")
      // kcptun runs TEA with 16 rounds: 8 cycles.
      return BlockCryptPtr(
          std::make_shared<CfbBlock>(8, [k](const uint8_t* in, uint8_t* out) { TeaEncrypt(k.data(), 8, in, out); }));
    return BlockCryptPtr(
        std::make_shared<CfbBlock>(8, [k](const uint8_t* in, uint8_t* out) { XteaEncrypt(k.data(), in, out); }));
  }
  if (crypt == "twofish") {
    // The key schedule is built once and shared: std::function needs a copyable callable, and the
    // captured pointer keeps the Twofish object alive as long as the cipher.
    auto tf = std::make_shared<Twofish>(pass.data(), 32);
    return BlockCryptPtr(
        std::make_shared<CfbBlock>(16, [tf](const uint8_t* in, uint8_t* out) { tf->EncryptBlock(in, out); }));
  }
  return errorf("kcptun: crypt {} is not part of this build", crypt);
}

}  // namespace krav::transport::kcptun
