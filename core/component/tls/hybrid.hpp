// The X25519MLKEM768 hybrid key share of TLS 1.3 (group 0x11EC):
//   client share  = ML-KEM-768 encapsulation key (1184) || X25519 public (32)
//   server share  = ML-KEM-768 ciphertext (1088) || X25519 public (32)
//   shared secret = ML-KEM-768 secret (32) || X25519 secret (32)
// ML-KEM comes first in all three, unlike the NIST-curve hybrids.
// Plus the plain X25519 operations, over the TLS library.
#pragma once

#include "common/result.hpp"
#include "component/tls/mlkem768.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace krav::component::tls {

inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kX25519MLKEM768ClientShareSize = mlkem768::kEncapsulationKeySize + kX25519KeySize;
inline constexpr size_t kX25519MLKEM768ServerShareSize = mlkem768::kCiphertextSize + kX25519KeySize;
inline constexpr size_t kX25519MLKEM768SecretSize = mlkem768::kSharedSecretSize + kX25519KeySize;

using X25519Key = std::array<uint8_t, kX25519KeySize>;

// A fresh X25519 private key.
Result<X25519Key> NewX25519PrivateKey();
Result<X25519Key> X25519PublicKey(std::span<const uint8_t> privateKey);
// Fails for a malformed peer key and for an all-zero result (a low-order
// peer point).
Result<X25519Key> X25519SharedSecret(std::span<const uint8_t> privateKey, std::span<const uint8_t> peerPublic);

// What the client keeps between sending its share and reading the server's.
struct X25519MLKEM768ClientKey {
  mlkem768::DecapsulationKey mlkemKey;
  X25519Key x25519Private;
  std::vector<uint8_t> share;  // the key_share entry's key_exchange bytes
};

// A fresh client key.
Result<X25519MLKEM768ClientKey> NewX25519MLKEM768ClientKey();
// From given randomness (tests and reproducible hellos).
Result<X25519MLKEM768ClientKey> NewX25519MLKEM768ClientKey(std::span<const uint8_t, mlkem768::kSeedSize> mlkemSeed,
                                                           std::span<const uint8_t> x25519Private);

struct X25519MLKEM768ServerResult {
  std::vector<uint8_t> share;         // the server's key_exchange bytes
  std::vector<uint8_t> sharedSecret;  // 64 bytes
};

// The server side: answer a client share.
Result<X25519MLKEM768ServerResult> X25519MLKEM768Encapsulate(std::span<const uint8_t> clientShare);
Result<X25519MLKEM768ServerResult> X25519MLKEM768Encapsulate(std::span<const uint8_t> clientShare,
                                                             std::span<const uint8_t, mlkem768::kMessageSize> m,
                                                             std::span<const uint8_t> x25519Private);

// The client side: the shared secret from the server's share.
Result<std::vector<uint8_t>> X25519MLKEM768Decapsulate(const X25519MLKEM768ClientKey& key,
                                                       std::span<const uint8_t> serverShare);

}  // namespace krav::component::tls
