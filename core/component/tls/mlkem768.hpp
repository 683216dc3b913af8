// ML-KEM-768 (FIPS 203), the post-quantum half of the X25519MLKEM768 key
// share. OpenSSL 3.0 has no ML-KEM, so it is written here on top of the
// library's SHA-3 and SHAKE.
//
// Everything is deterministic from the caller's randomness (the 64-byte seed
// d||z of key generation, the 32-byte message m of encapsulation), so tests
// can compare with other implementations. Decapsulation runs in constant
// time with respect to the key and the ciphertext, including the implicit
// rejection of a ciphertext that does not re-encrypt to itself.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace krav::component::tls::mlkem768 {

inline constexpr size_t kSeedSize = 64;              // d || z
inline constexpr size_t kMessageSize = 32;           // m of encapsulation
inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = std::array<uint8_t, kDecapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

struct KeyPair {
  EncapsulationKey ek;
  DecapsulationKey dk;
};

struct Encapsulation {
  Ciphertext ct;
  SharedSecret ss;
};

// ML-KEM.KeyGen_internal(d, z) with seed = d || z.
KeyPair KeyGen(std::span<const uint8_t, kSeedSize> seed);
// A fresh key pair from the library's random source.
Result<KeyPair> GenerateKey();

// The encapsulation-key check of FIPS 203: the right size, and every
// coefficient reduced (below q).
bool CheckEncapsulationKey(std::span<const uint8_t> ek);
// The decapsulation-key check: the right size and the embedded hash of ek
// matching ek.
bool CheckDecapsulationKey(std::span<const uint8_t> dk);

// ML-KEM.Encaps_internal(ek, m). ek must pass CheckEncapsulationKey.
Result<Encapsulation> Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m);
// With a fresh m from the library's random source.
Result<Encapsulation> Encaps(std::span<const uint8_t> ek);

// ML-KEM.Decaps_internal(dk, c). A ciphertext of the right size never fails:
// a wrong one gives the implicit-rejection secret. Sizes and the dk check
// are public facts and may fail.
Result<SharedSecret> Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct);

}  // namespace krav::component::tls::mlkem768
