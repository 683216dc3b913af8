// The key schedule of VMess: the command key of a user ID, the alter IDs,
// the nested-HMAC KDF of the AEAD header, the authentication ID, FNV-1a,
// and the SHAKE128 stream that masks chunk lengths.
//
// Formats follow the VMess protocol description of the v2fly project
// (v2fly.org "VMess protocol" and its "VMessAEAD" header proposal).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace krav::transport::vmess {

using Key16 = std::array<uint8_t, 16>;

// MD5(id || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Key16 CmdKey(const Key16& id);
// The next alter ID: MD5(id || "16167dc8-16b6-4e6d-b8bb-65dd68113a81"),
// hashed on with "533eff8a-4113-4b10-b5ce-0f5d76b98cd2" while it equals id.
Key16 NextID(const Key16& id);

// HMAC-SHA256 nested once per path element, the innermost keyed with
// "VMess AEAD KDF", applied to key. KDF16 is its first 16 bytes.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);

// AES-128(KDF16(cmdKey, "AES Auth ID Encryption")) of
// unix time (8 bytes) || rand (4) || CRC-32 of the 12 bytes before it.
Key16 CreateAuthID(const Key16& cmdKey, int64_t unixTime, std::span<const uint8_t, 4> rand);
// Decrypts and checks the CRC; gives the time, or false.
bool OpenAuthID(const Key16& cmdKey, const Key16& authID, int64_t& unixTime);

// HMAC-MD5 keyed by the ID of the 8-byte big-endian time (legacy header).
Key16 LegacyAuth(const Key16& id, uint64_t unixTime);
// MD5 of the 8-byte big-endian time written four times: the legacy IV.
Key16 LegacyHeaderIV(uint64_t unixTime);

uint32_t Fnv1a32(std::span<const uint8_t> data);

// The 32-byte ChaCha20-Poly1305 key: MD5(key) || MD5(MD5(key)).
std::array<uint8_t, 32> ChaChaKey(std::span<const uint8_t> key);

// SHAKE128 of a seed, read as an endless stream (OpenSSL 3.0 squeezes only
// once, so the sponge is ours).
class ShakeStream {
 public:
  explicit ShakeStream(std::span<const uint8_t> seed);
  // The next two output bytes, big-endian.
  uint16_t Next();
  void Read(std::span<uint8_t> out);

 private:
  void permute();
  uint64_t state_[25]{};
  uint8_t block_[168]{};
  size_t pos_ = 168;
};

}  // namespace krav::transport::vmess
