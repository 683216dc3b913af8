// Deoxys-II-256-128: the key schedule and the AEAD; the block cipher runs on
// AES-NI where the CPU has it, else on the portable rounds.
#include "transport/shadowsocks/aead/aead.hpp"
#include "transport/shadowsocks/aead/deoxys_core.hpp"
#include "transport/shadowsocks/aead/ops.hpp"

#include <openssl/crypto.h>

namespace krav::transport::shadowsocks::aead {

namespace deoxys {

namespace {

// Expands a 32-byte key once into 17 round words and runs Deoxys-II sealing and opening over them.
// The constructor fills the schedule and picks the portable or AES-NI run function; both then stay
// fixed for the object's life. SealAD and OpenAD only read that state, and they place or split off
// the 16-byte tag that follows the message.
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// Goes through a copy because moves overlap: position 0 takes byte 1, while the old byte 0 is
// still needed for position 7.
void permute(uint8_t t[16]) {
  uint8_t o[16];
  for (int i = 0; i < 16; ++i) o[i] = t[kH[i]];
  std::memcpy(t, o, 16);
}

}  // namespace

void MakeSchedule(const uint8_t key[32], Schedule& s) {
  uint8_t tk2[16], tk3[16];
  std::memcpy(tk2, key + 16, 16);
  std::memcpy(tk3, key, 16);
  for (int r = 0; r <= kRounds; ++r) {
    if (r > 0) {
      for (int i = 0; i < 16; ++i) {
        uint8_t a = tk2[i], b = tk3[i];
        // Feeds bit 7 XOR bit 5 back into bit 0, so 0x80 becomes 0x01 and 0xA0 becomes 0x40. The
        // tk3 step below is its inverse: 0x01 becomes 0x80.
        tk2[i] = uint8_t(a << 1 | (((a >> 7) ^ (a >> 5)) & 1));
        tk3[i] = uint8_t(b >> 1 | (((b ^ (b >> 6)) & 1) << 7));
      }
      permute(tk2);
      permute(tk3);
    }
    const uint8_t rc[16] = {1, 2, 4, 8, kRcon[r], kRcon[r], kRcon[r], kRcon[r], 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) s.k[r][i] = uint8_t(tk2[i] ^ tk3[i] ^ rc[i]);
  }
  OPENSSL_cleanse(tk2, sizeof tk2);
  OPENSSL_cleanse(tk3, sizeof tk3);
}

}  // namespace deoxys

namespace {

class deoxysAEAD final : public SealerAD {
 public:
  explicit deoxysAEAD(std::span<const uint8_t> key) {
    deoxys::MakeSchedule(key.data(), s_);
#if defined(__x86_64__)
    if (UseInstructions()) run_ = deoxys::RunNi();
#endif
  }
  ~deoxysAEAD() override { OPENSSL_cleanse(&s_, sizeof s_); }
  size_t NonceSize() const override { return 15; }

  void SealAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    uint8_t tag[16];
    run_(true, s_, nonce, ad.data(), ad.size(), in.data(), in.size(), out, nullptr, tag);
    std::memcpy(out + in.size(), tag, 16);
  }
  bool OpenAD(const uint8_t* nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
              uint8_t* out) override {
    if (in.size() < 16) return false;
    size_t n = in.size() - 16;
    uint8_t tag[16], want[16];
    std::memcpy(tag, in.data() + n, 16);
    // The tag covers the plaintext, so out is written before the tag can be checked; a mismatch
    // wipes those n bytes.
    run_(false, s_, nonce, ad.data(), ad.size(), in.data(), n, out, tag, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      OPENSSL_cleanse(out, n);
      return false;
    }
    return true;
  }

 private:
  deoxys::Schedule s_;
  deoxys::RunFn run_ = &deoxys::run<soft::Ops>;
};

}  // namespace

std::unique_ptr<SealerAD> NewDeoxysII(std::span<const uint8_t> key) {
  if (key.size() != 32) return nullptr;
  return std::make_unique<deoxysAEAD>(key);
}

}  // namespace krav::transport::shadowsocks::aead
