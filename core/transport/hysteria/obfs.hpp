// Hysteria (version 1) datagram disguises. XPlus puts 16 fresh salt bytes
// before the datagram and XORs it with SHA-256(key || salt) repeated; the
// copying obfuscator stands in where a disguise needs one and no key is
// set. WeChat-video puts a fixed 13-byte header imitating a video call in
// front of the obfuscated datagram.
#pragma once

#include "transport/hysteria2/hop.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace krav::transport::hysteria {

// Both return the bytes written to out; Deobfuscate's 0 means the datagram
// is unusable (the caller drops it).
class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltSize = 16;
  explicit XPlusObfuscator(std::string_view key) : key_(key) {}
  // out holds in.size() + 16 bytes.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  // The same with a given salt (tests, goldens).
  size_t ObfuscateWithSalt(std::span<const uint8_t> in, std::span<const uint8_t, kSaltSize> salt,
                           std::span<uint8_t> out) const;

 private:
  void Digest(const uint8_t* salt, uint8_t out[32]) const;
  std::string key_;
};

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
};

inline constexpr size_t kWeChatHeaderSize = 13;
// The header with sequence number sn into out[0..13).
void PutWeChatHeader(uint32_t sn, std::span<uint8_t, kWeChatHeaderSize> out);

// The disguises as the packet layer between QUIC and a socket (the one
// the hopping connection and the obfuscating socket take).
hysteria2::PacketObfsPtr NewXPlusPacketObfs(ObfuscatorPtr obfs);
// obfs may be null (then the copying one); sn starts at a random value in
// 0..65535 unless given (tests).
hysteria2::PacketObfsPtr NewWeChatPacketObfs(ObfuscatorPtr obfs, int64_t firstSn = -1);

}  // namespace krav::transport::hysteria
