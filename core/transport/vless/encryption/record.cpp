/*
 * Provides the keys, ciphers and header check on which the encrypted stream rests. An AEAD or CTR
 * derives its key from the caller's material through DeriveKey, then keeps OpenSSL contexts for
 * its whole life, so later calls only supply nonces and data. Both hold running state, a nonce
 * counter or a keystream position, so the two peers must make matching calls in the same order.
 */
#include "transport/vless/encryption/record.hpp"

#include "component/blake3/blake3.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>

namespace krav::transport::vless::encryption {

std::array<uint8_t, 32> DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material) {
  auto h = component::blake3::Hasher::DeriveKey(context);
  h.Update(material);
  return h.Finalize();
}

struct AEAD::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// Only the key is set here; Seal and Open supply the nonce for each message, which avoids
// repeating the key setup.
std::unique_ptr<AEAD> AEAD::New(std::span<const uint8_t> context, std::span<const uint8_t> material, bool useAES) {
  auto key = DeriveKey(context, material);
  std::unique_ptr<AEAD> a(new AEAD());
  a->impl_ = std::make_unique<Impl>();
  const EVP_CIPHER* c = useAES ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  a->impl_->enc = EVP_CIPHER_CTX_new();
  a->impl_->dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(a->impl_->enc, c, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(a->impl_->dec, c, nullptr, key.data(), nullptr);
  return a;
}

AEAD::~AEAD() = default;

// Adds one to a 12-byte big-endian number: a last byte of 0xff becomes 0 and carries to the left.
// All ones wraps to all zeros.
void AEAD::next() {
  for (int i = 11; i >= 0; --i)
    if (++Counter[size_t(i)] != 0) break;
}

void AEAD::Seal(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
  // The counter moves before use; a nonce passed in leaves it alone. out needs room for plain and
  // the tag.
  if (!nonce) {
    next();
    nonce = &Counter;
  }
  EVP_CIPHER_CTX* c = impl_->enc;
  int n = 0;
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce->data());
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size()));
  EVP_EncryptUpdate(c, out, &n, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(c, out + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + plain.size());
}

Status AEAD::Open(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  static const Error& failed = *new Error(Error::New("message authentication failed"));
  // The counter advances even if opening then fails, so a failed message can't be retried with it.
  if (!nonce) {
    next();
    nonce = &Counter;
  }
  if (sealed.size() < kTagSize) return failed;
  size_t plain = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + plain, kTagSize);
  EVP_CIPHER_CTX* c = impl_->dec;
  int n = 0;
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce->data());
  if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size()));
  EVP_DecryptUpdate(c, out, &n, sealed.data(), int(plain));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag);
  // By now out already holds the decrypted bytes, so on failure the caller must discard them.
  if (EVP_DecryptFinal_ex(c, out + n, &n) != 1) return failed;
  return Status();
}

struct CTR::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

CTR::CTR(std::span<const uint8_t> material, std::span<const uint8_t, 16> iv) : impl_(std::make_unique<Impl>()) {
  static constexpr std::string_view context = "VLESS";
  auto key = DeriveKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(context.data()), context.size()),
                       material);
  impl_->ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(impl_->ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
}

CTR::~CTR() = default;

// The keystream continues between calls, so a header may be XORed in parts with the same result.
void CTR::XOR(std::span<uint8_t> data) {
  int n = 0;
  if (!data.empty()) EVP_EncryptUpdate(impl_->ctx, data.data(), &n, data.data(), int(data.size()));
}

const Error& ErrInvalidHeader() {
  static const Error& e = *new Error(Error::New("invalid header"));
  return e;
}

DecodedHeader DecodeHeader(std::span<const uint8_t, kRecordHeader> h) {
  DecodedHeader d;
  // 17 03 03 20 10 gives 8208. A length outside the range is returned along with the error.
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) d.length = size_t(h[3]) << 8 | h[4];
  if (d.length < kMinRecordBody || d.length > kMaxRecordBody)
    d.err = wrapf(ErrInvalidHeader(), "{}: [{} {} {} {} {}]", ErrInvalidHeader(), h[0], h[1], h[2], h[3], h[4]);
  return d;
}

}  // namespace krav::transport::vless::encryption
