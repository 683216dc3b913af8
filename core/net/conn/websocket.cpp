#include "net/conn/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace krav::net {

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kKeyLen = 24;

// XORs n bytes at p with the 8-byte pattern, one word at a time.
inline void XorWords(uint8_t* p, size_t n, uint64_t pattern) {
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= pattern;
    std::memcpy(p + i, &w, 8);
  }
}

}  // namespace

std::string GetWebSocketSecAccept(std::string_view key) {
  std::array<uint8_t, kKeyLen + kWebSocketGuid.size()> input{};
  std::memcpy(input.data(), key.data(), std::min(key.size(), kKeyLen));
  std::memcpy(input.data() + kKeyLen, kWebSocketGuid.data(), kWebSocketGuid.size());
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(input.data(), input.size(), digest.data());
  // 20 bytes give 28 base64 characters and the terminating zero.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out{};
  int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> data) {
  // The key's bytes as they lie over the data, whatever the byte order of
  // the machine.
  const std::array<uint8_t, 8> bytes = {
      static_cast<uint8_t>(key),       static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key >> 16),
      static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key),      static_cast<uint8_t>(key >> 8),
      static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24)};
  uint64_t pattern;
  std::memcpy(&pattern, bytes.data(), 8);

  uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 128) {
    XorWords(p, 128, pattern);
    p += 128;
    n -= 128;
  }
  for (size_t block : {size_t{64}, size_t{32}, size_t{16}, size_t{8}}) {
    if (n >= block) {
      XorWords(p, block, pattern);
      p += block;
      n -= block;
    }
  }
  if (n >= 4) {
    uint32_t w, k;
    std::memcpy(&w, p, 4);
    std::memcpy(&k, bytes.data(), 4);
    w ^= k;
    std::memcpy(p, &w, 4);
    p += 4;
    n -= 4;
  }
  for (size_t i = 0; i < n; ++i) p[i] ^= bytes[i];
  // Each byte past the last whole word moves the mask on by one key byte.
  return std::rotr(key, static_cast<int>(8 * (data.size() % 4)));
}

}  // namespace krav::net
