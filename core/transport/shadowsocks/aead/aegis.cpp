// AEGIS-128L and AEGIS-256 (the CFRG draft, a 16-byte tag): the instruction
// path where the CPU has AES-NI, else the portable rounds.
#include "transport/shadowsocks/aead/aead.hpp"
#include "transport/shadowsocks/aead/aegis_core.hpp"
#include "transport/shadowsocks/aead/ops.hpp"

#include <openssl/crypto.h>

namespace krav::transport::shadowsocks::aead {

namespace {

// One key tied to one AEGIS variant through run_. In both variants the nonce is as long as the
// key, so keyLen_ is also the nonce size.
class aegisAEAD final : public SealerAD {
 public:
  aegisAEAD(std::span<const uint8_t> key, size_t tagLen, aegis::RunFn run)
      : keyLen_(key.size()), tagLen_(tagLen), run_(run) {
    std::memcpy(key_, key.data(), key.size());
  }
  ~aegisAEAD() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t NonceSize() const override { return keyLen_; }
  size_t TagSize() const override { return tagLen_; }

  void SealAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    // The tag goes right behind the ciphertext, so out needs in.size() + tagLen_ bytes: 100 bytes
    // with a 16-byte tag write 116.
    run_(true, key_, nonce, ad.data(), ad.size(), in.data(), in.size(), out, out + in.size(), tagLen_);
  }
  bool OpenAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    // Without this check the subtraction below would wrap around to a huge n.
    if (in.size() < tagLen_) return false;
    size_t n = in.size() - tagLen_;
    uint8_t tag[32], want[32];
    std::memcpy(tag, in.data() + n, tagLen_);
    run_(false, key_, nonce, ad.data(), ad.size(), in.data(), n, out, want, tagLen_);
    // CRYPTO_memcmp takes the same time wherever the tags differ. run_ has already written the
    // plaintext to out, so a mismatch must wipe it before returning.
    if (CRYPTO_memcmp(tag, want, tagLen_) != 0) {
      OPENSSL_cleanse(out, n);
      return false;
    }
    return true;
  }

 private:
  uint8_t key_[32];
  size_t keyLen_, tagLen_;
  aegis::RunFn run_;
};

// Chosen when the AEAD is made; a later ForcePortable does not change an existing object.
aegis::RunFn pick(bool l128) {
#if defined(__x86_64__)
  if (UseInstructions()) return l128 ? aegis::L128Ni() : aegis::A256Ni();
#endif
  return l128 ? &aegis::run<aegis::L128<soft::Ops>> : &aegis::run<aegis::A256<soft::Ops>>;
}

}  // namespace

std::unique_ptr<SealerAD> NewAegis128L(std::span<const uint8_t> key, size_t tagLen) {
  // The constructor copies key.size() bytes into a 32-byte array, so the length has to be checked
  // first.
  if (key.size() != 16 || (tagLen != 16 && tagLen != 32)) return nullptr;
  return std::make_unique<aegisAEAD>(key, tagLen, pick(true));
}

std::unique_ptr<SealerAD> NewAegis256(std::span<const uint8_t> key, size_t tagLen) {
  if (key.size() != 32 || (tagLen != 16 && tagLen != 32)) return nullptr;
  return std::make_unique<aegisAEAD>(key, tagLen, pick(false));
}

}  // namespace krav::transport::shadowsocks::aead
