// kcptun's packet ciphers. Each packet is encrypted whole, in place, in CFB
// mode with a fixed initial vector: the packet's first 16 bytes are a fresh
// random nonce, so equal payloads never look alike. Salsa20 takes the
// nonce's first 8 bytes as its own; "xor" is a fixed pad; "none" leaves the
// bytes as they are (the nonce and checksum header still go on the wire).
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace krav::transport::kcptun {

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  virtual void Encrypt(std::span<uint8_t> b) const = 0;
  virtual void Decrypt(std::span<uint8_t> b) const = 0;
};
using BlockCryptPtr = std::shared_ptr<const BlockCrypt>;

// PBKDF2-HMAC-SHA1 over key, salt "kcp-go", 4096 rounds, 32 bytes.
std::array<uint8_t, 32> PacketKey(std::string_view key);

// The cipher named by crypt over the packet key; null for "null" (no cipher
// and no header). Names it does not know are the caller's to map.
Result<BlockCryptPtr> NewBlockCrypt(std::string_view crypt, std::span<const uint8_t, 32> pass);

// The raw block functions of the ciphers implemented here (big endian, as
// the peer's libraries), exposed for the known-answer tests.
void TeaEncrypt(const uint8_t key[16], int cycles, const uint8_t in[8], uint8_t out[8]);
void XteaEncrypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]);

}  // namespace krav::transport::kcptun
