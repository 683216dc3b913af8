// The primitives of WireGuard's Noise IKpsk2 handshake: BLAKE2s hashing,
// HMAC-BLAKE2s and its key derivation, keyed BLAKE2s MACs (OpenSSL), X25519
// and the two AEADs (libsodium), and TAI64N time stamps.
#pragma once

#include "common/context.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace krav::transport::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;

inline constexpr size_t kTagSize = 16;

// BLAKE2s-256 of a then b (b may be empty).
Key Hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// Keyed BLAKE2s-128.
Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> data);
Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The protocol's KDF_n: n keys from the chaining key and the input.
void Kdf(const Key& ck, std::span<const uint8_t> input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// X25519. A private key is clamped on use.
Key NewPrivateKey();
Key PublicKey(const Key& priv);
// False for a low-order public key (all-zero result).
bool SharedSecret(const Key& priv, const Key& pub, Key& out);

// ChaCha20-Poly1305 with the 64-bit counter as nonce; out holds
// plain.size() + 16 bytes. Open fails on a bad tag.
void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          uint8_t* out);
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          uint8_t* out);
void XSeal(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> plain, std::span<const uint8_t> ad,
           uint8_t* out);
bool XOpen(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
           uint8_t* out);

void RandomBytes(std::span<uint8_t> out);
// Constant-time comparison.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);
void Wipe(std::span<uint8_t> b);

// TAI64N of a wall-clock time.
Tai64n Timestamp(std::chrono::system_clock::time_point t);

}  // namespace krav::transport::wireguard
