// The OpenVPN control packet's bytes: the opcode byte, the codec with its
// acknowledgement array, tls-crypt wrapping and the replay filter of
// received tls-crypt packets. Plain code, no I/O.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::openvpn {

// Big-endian 32-bit fields of the control and key records.
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Without the white space at either end (the options and push texts).
inline std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

enum class Opcode : uint8_t {
  ControlHardResetClientV1 = 1,
  ControlHardResetServerV1 = 2,
  ControlSoftResetV1 = 3,
  ControlV1 = 4,
  AckV1 = 5,
  DataV1 = 6,
  ControlHardResetClientV2 = 7,
  ControlHardResetServerV2 = 8,
  DataV2 = 9,
  ControlHardResetClientV3 = 10,
  ControlWkcV1 = 11,
};

std::string_view OpcodeName(uint8_t op);
inline std::string_view OpcodeName(Opcode op) { return OpcodeName(static_cast<uint8_t>(op)); }
// Opcodes of control packets (1-5, 7, 8, 10, 11).
bool IsControlOpcode(uint8_t op);
// Control opcodes other than P_ACK_V1.
bool CarriesMessage(uint8_t op);
// Whether the first byte of a packet is a control packet's.
inline bool IsControlByte(uint8_t b) { return IsControlOpcode(b >> 3); }

using SessionID = std::array<uint8_t, 8>;
inline bool IsZero(const SessionID& s) {
  for (uint8_t b : s)
    if (b) return false;
  return true;
}

// OpenVPN accepts at most this many acknowledgements in one packet.
inline constexpr size_t kMaxAcksPerPacket = 8;
// The largest TLS piece one control message carries.
inline constexpr size_t kMaxControlPayload = 1250;

class TLSCrypt;

struct ControlPacket {
  Opcode Op = Opcode::ControlV1;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;

  Result<std::vector<uint8_t>> EncodePlain() const;
  Result<std::vector<uint8_t>> Encode(const TLSCrypt* crypt, uint32_t packetID, uint32_t time) const;
};

struct PlainBody {
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;
};
Result<PlainBody> DecodeControlPlain(uint8_t opcode, std::span<const uint8_t> body);

struct DecodedControl {
  ControlPacket Packet;
  uint32_t PacketID = 0;
  uint32_t Time = 0;
};
Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, std::span<const uint8_t> packet);

struct Unwrapped {
  std::array<uint8_t, 9> Header{};
  uint32_t PacketID = 0;
  uint32_t Time = 0;
  std::vector<uint8_t> Plaintext;
};

// tls-crypt (version 1): HMAC-SHA256 over header, packet id, time and body,
// then AES-256-CTR keyed by the other half, the tag's first 16 bytes as IV.
class TLSCrypt {
 public:
  static Result<std::shared_ptr<TLSCrypt>> New(std::span<const uint8_t> key, bool client);
  Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                    std::span<const uint8_t> plaintext) const;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const;

  std::array<uint8_t, 32> encryptCipherKey{}, encryptHMACKey{}, decryptCipherKey{}, decryptHMACKey{};
};

std::array<uint8_t, 32> hmacSHA256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
std::vector<uint8_t> aes256ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> data);

// Received tls-crypt packets by (time, packet id): an id seen before under
// the same time, one too far behind the newest, or a time older than the
// newest seen is refused.
class ReplayFilter {
 public:
  bool Accept(uint32_t time, uint32_t id);

 private:
  std::mutex mu_;
  bool seen_ = false;
  uint32_t time_ = 0;
  uint32_t highest_ = 0;
  uint64_t window_ = 0;
};

}  // namespace krav::transport::openvpn
