// AEZ v5 as an AEAD: the ciphertext enciphers the message with 16 zero
// bytes behind it (the zeros are the authenticator); an empty message is
// AEZ-prf of the tweak alone. The 48-byte key is used as I, J and L
// directly.
#include "transport/shadowsocks/aead/aead.hpp"
#include "transport/shadowsocks/aead/aez_core.hpp"
#include "transport/shadowsocks/aead/ops.hpp"

#include <openssl/crypto.h>

#include <vector>

namespace krav::transport::shadowsocks::aead {

namespace aez {
Fns FnsSoft() { return MakeFns<soft::Ops>(); }
}  // namespace aez

namespace {

// The authenticator length in bytes. TagSize() is not overridden here and returns kOverhead, so
// the two must agree.
constexpr size_t kTau = 16;

// scratch_ is reused from one open to the next, so two opens must not run on one object at the
// same time.
class aezAEAD final : public SealerAD {
 public:
  aezAEAD(std::span<const uint8_t> key, size_t nonceLen) : nonceLen_(nonceLen) {
    std::memcpy(k_.i, key.data(), 16);
    std::memcpy(k_.j, key.data() + 16, 16);
    std::memcpy(k_.l, key.data() + 32, 16);
#if defined(__x86_64__)
    f_ = UseInstructions() ? aez::FnsNi() : aez::FnsSoft();
#else
    f_ = aez::FnsSoft();
#endif
  }
  ~aezAEAD() override {
    OPENSSL_cleanse(&k_, sizeof k_);
    if (!scratch_.empty()) OPENSSL_cleanse(scratch_.data(), scratch_.size());
  }
  size_t NonceSize() const override { return nonceLen_; }

  void SealAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    uint8_t delta[16];
    hash(nonce, ad, delta);
    // With no message there is nothing to encipher, so the output is the 16-byte tag alone.
    if (in.empty()) return f_.prf(k_, delta, out, kTau);
    // memmove, because in and out may overlap. The zeros go in after the move, and the whole is
    // then enciphered in place, so out needs in.size() + 16 bytes.
    if (out != in.data()) std::memmove(out, in.data(), in.size());
    std::memset(out + in.size(), 0, kTau);
    f_.encipher(k_, delta, out, in.size() + kTau, out, false);
  }

  bool OpenAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    if (in.size() < kTau) return false;
    uint8_t delta[16];
    hash(nonce, ad, delta);
    size_t n = in.size() - kTau;
    // Matches the empty case of SealAD: the tag is computed again and compared, and out is not
    // touched.
    if (n == 0) {
      uint8_t want[kTau];
      f_.prf(k_, delta, want, kTau);
      return CRYPTO_memcmp(want, in.data(), kTau) == 0;
    }
    // Deciphering gives back the zeros too, 16 bytes more than the plaintext that out is meant to
    // take. For 40 bytes in, n is 24 and bytes 24 to 39 must be zero.
    if (scratch_.size() < in.size()) scratch_.resize(in.size());
    f_.encipher(k_, delta, in.data(), in.size(), scratch_.data(), true);
    static const uint8_t zeros[kTau] = {};
    // Nothing is copied to out until the zeros have been checked; on a mismatch the scratch is
    // wiped and out is zeroed.
    if (CRYPTO_memcmp(scratch_.data() + n, zeros, kTau) != 0) {
      OPENSSL_cleanse(scratch_.data(), in.size());
      std::memset(out, 0, n);
      return false;
    }
    std::memcpy(out, scratch_.data(), n);
    return true;
  }

 private:
  void hash(const uint8_t* nonce, std::span<const uint8_t> ad, uint8_t delta[16]) const {
    const uint8_t* strs[1] = {ad.data()};
    size_t lens[1] = {ad.size()};
    // The tag length goes in as bits, 128. Empty associated data is passed as no string at all,
    // not as one empty string, and both directions must do the same.
    f_.hash(k_, kTau * 8, nonce, nonceLen_, strs, lens, ad.empty() ? 0 : 1, delta);
  }

  aez::Key k_;
  size_t nonceLen_;
  aez::Fns f_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<SealerAD> NewAez(std::span<const uint8_t> key, size_t nonceLen) {
  // The constructor reads 48 bytes without checking, so another length has to stop here.
  if (key.size() != 48) return nullptr;
  return std::make_unique<aezAEAD>(key, nonceLen);
}

}  // namespace krav::transport::shadowsocks::aead
