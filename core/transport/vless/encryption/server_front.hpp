// The server's reading of a client hello's front, without I/O: the relay
// block opened key by key (X25519 or ML-KEM-768, each relay's hash checked),
// then the sealed length under either AEAD. The handshake and the fuzz
// build share it.
#pragma once

#include "common/result.hpp"
#include "component/blake3/blake3.hpp"
#include "transport/vless/encryption/record.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace krav::transport::vless::encryption {

// The hashes of the public keys and the length of the relay block they ask
// for.
void Layers(const std::vector<std::vector<uint8_t>>& pub, std::vector<component::blake3::Digest>& hashes,
            size_t& relays);

struct FrontKeys {
  const std::vector<std::vector<uint8_t>>& sKeys;  // 32 (X25519) or 64 (ML-KEM-768 seed) bytes each
  const std::vector<std::vector<uint8_t>>& pKeys;  // the matching public bytes
  const std::vector<component::blake3::Digest>& hash32s;
  bool xored = false;  // any mode but native
};

struct OpenedRelays {
  std::array<uint8_t, 16> iv{};
  std::vector<uint8_t> ss;  // the last relay's shared secret
};
// front: the IV and the relay block (16 + relays bytes), changed in place.
// Errors: "the highest bit of the last byte of the peer-sent X25519 public
// key is not 0", "unexpected hash32: [..]", a key agreement's.
Result<OpenedRelays> OpenRelays(const FrontKeys& keys, std::span<uint8_t> front);

struct OpenedLength {
  bool useAES = true;
  std::unique_ptr<AEAD> nfs;
  size_t length = 0;
};
// Tries AES-GCM, then ChaCha20-Poly1305 with a fresh counter.
Result<OpenedLength> OpenLength(const OpenedRelays& r, std::span<const uint8_t, 18> sealed);

}  // namespace krav::transport::vless::encryption
