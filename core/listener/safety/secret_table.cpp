/*
 * Supplies the digest SecretTable uses as its map key and the comparison that confirms a hit.
 */
#include "listener/safety/secret_table.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace krav::listener::safety {

namespace {

const std::array<uint8_t, 32>& processKey() {
  // The static is initialised once even under concurrent first calls; if the throw leaves it
  // unset, the next call tries again.
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw std::runtime_error("secret table: no random key");
    return k;
  }();
  return key;
}

}  // namespace

std::string SecretDigest(std::span<const uint8_t> secret) {
  const auto& key = processKey();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // An empty span may carry a null pointer, so HMAC gets a valid address with length zero.
  static const uint8_t empty = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), secret.empty() ? &empty : secret.data(),
       secret.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool SecretEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace krav::listener::safety
