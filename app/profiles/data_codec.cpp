/*
 * Encrypts and decrypts byte strings with AES-256-GCM under one key that is loaded on demand.
 * encode gets the key, draws a nonce and hands both to sealAes256Gcm, which builds the marked
 * layout in one string; decode looks for the marker first and then slices the same layout apart
 * for openAes256Gcm. The key and its loaded flag are shared between calls and guarded by the mutex
 * inside key(). Failures of the cipher or the key come back as error results.
 */
#include "profiles/data_codec.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <fstream>
#include <memory>

namespace tarvix::profiles {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

// The body must hold at least kTagSize bytes: n is an unsigned difference and would wrap round
// below that. decode ensures it with its kSmallestEncrypted check.
krav::Result<std::string> openAes256Gcm(const DataCodec::Key& key, std::string_view nonce, std::string_view body) {
  // body = ciphertext + tag
  const std::size_t n = body.size() - kTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string plain(n, '\0');
  int len = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length has to be set
  // before the nonce itself goes in.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(nonce.data())) != 1)
    return krav::Error::New("DataCodec: cipher set-up failed");
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), u8(plain.data()), &len, u8(body.data()), static_cast<int>(n)) != 1)
    return krav::Error::New("DataCodec: decryption failed");
  std::string tag(body.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return krav::Error::New("DataCodec: decryption failed");
  int tail = 0;
  // This call is what checks the tag. Until it succeeds the bytes in `plain` are unauthenticated,
  // so they are returned only after it.
  if (EVP_DecryptFinal_ex(ctx.get(), u8(plain.data()) + len, &tail) != 1)
    return krav::Error::New("DataCodec: message authentication failed");
  return plain;
}

}  // namespace

bool hasEncryptedMarker(std::string_view bytes) {
  return bytes.size() >= kEncryptedMagic.size() && bytes.substr(0, kEncryptedMagic.size()) == kEncryptedMagic;
}

std::array<std::uint8_t, kNonceSize> randomNonce12() {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop carries
  // on from `got` until the nonce is full.
  while (got < nonce.size()) {
    ssize_t n = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return nonce;
}

krav::Result<std::string> sealAes256Gcm(const DataCodec::Key& key, const std::array<std::uint8_t, kNonceSize>& nonce,
                                        std::string_view plain) {
  // OpenSSL takes lengths as int; the margin of 64 also leaves room for the 33 bytes of marker,
  // nonce and tag.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) return krav::Error::New("DataCodec: input too large");
  std::string out;
  out.reserve(kEncryptedMagic.size() + nonce.size() + plain.size() + kTagSize);
  out.append(kEncryptedMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t head = out.size();
  // The final size is known now because GCM adds no padding. Ten bytes of input give 17 + 10 + 16
  // = 43 bytes, with the tag at offset 27.
  out.resize(head + plain.size() + kTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return krav::Error::New("DataCodec: cipher set-up failed");
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), u8(out.data()) + head, &len, u8(plain.data()), static_cast<int>(plain.size())) != 1)
    return krav::Error::New("DataCodec: encryption failed");
  // The tag exists only once the encryption is finalised, so it is fetched last, straight into its
  // place behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), u8(out.data()) + head + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + head + plain.size()) != 1)
    return krav::Error::New("DataCodec: encryption failed");
  return out;
}

DataCodec::DataCodec(KeyLoader loader, NonceSource nonces)
    : loader_(std::move(loader)), nonces_(nonces ? std::move(nonces) : NonceSource(&randomNonce12)) {}

std::optional<DataCodec::Key> DataCodec::key() {
  // Held across the load: a second first call waits for the first one
  // rather than making a key of its own.
  std::lock_guard lock(mu_);
  // Only a successful load is remembered. When the loader gives no key, the flag stays false and
  // the next call asks it again.
  if (!loaded_) {
    if (loader_) key_ = loader_();
    loaded_ = key_.has_value();
  }
  return key_;
}

// A nonce must not repeat under the same key, or GCM loses its protection, so one is drawn for
// each call. `nonces_` runs outside the lock; a custom source must cope with parallel calls if
// encode is used that way.
krav::Result<std::string> DataCodec::encode(std::string_view plain) {
  auto k = key();
  if (!k) return krav::Error::New("DataCodec: key not initialized");
  return sealAes256Gcm(*k, nonces_(), plain);
}

// The marker is tested before the key is asked for, so plain bytes decode even when no key can be
// loaded.
krav::Result<std::string> DataCodec::decode(std::string_view file) {
  if (!hasEncryptedMarker(file)) return std::string(file);
  auto k = key();
  if (!k) return krav::Error::New("DataCodec: key not initialized");
  if (file.size() < kSmallestEncrypted) return krav::Error::New("DataCodec: body too short");
  return openAes256Gcm(*k, file.substr(kEncryptedMagic.size(), kNonceSize),
                       file.substr(kEncryptedMagic.size() + kNonceSize));
}

// A marked file is fully read and decrypted just to answer, so a wrong key or a damaged tag also
// gives false.
bool DataCodec::canReadProfileFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return false;
  if (!hasEncryptedMarker(bytes)) return true;
  return decode(bytes).ok();
}

}  // namespace tarvix::profiles
