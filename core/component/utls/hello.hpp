// The browser-imitating ClientHello: the message model, the fingerprint
// names and the builder that turns a fingerprint's shape into fresh bytes
// (randoms, GREASE, extension shuffle, key shares) for one connection.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::utls {

// Extension types the builder and its edits know by name.
inline constexpr uint16_t kExtServerName = 0;
inline constexpr uint16_t kExtStatusRequest = 5;
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtECPointFormats = 11;
inline constexpr uint16_t kExtSignatureAlgorithms = 13;
inline constexpr uint16_t kExtALPN = 16;
inline constexpr uint16_t kExtSCT = 18;
inline constexpr uint16_t kExtPadding = 21;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;
inline constexpr uint16_t kExtCompressCertificate = 27;
inline constexpr uint16_t kExtRecordSizeLimit = 28;
inline constexpr uint16_t kExtDelegatedCredentials = 34;
inline constexpr uint16_t kExtSessionTicket = 35;
inline constexpr uint16_t kExtPreSharedKey = 41;
inline constexpr uint16_t kExtEarlyData = 42;
inline constexpr uint16_t kExtSupportedVersions = 43;
inline constexpr uint16_t kExtCookie = 44;
inline constexpr uint16_t kExtPSKModes = 45;
inline constexpr uint16_t kExtKeyShare = 51;
inline constexpr uint16_t kExtALPSOld = 17513;
inline constexpr uint16_t kExtALPSNew = 17613;
inline constexpr uint16_t kExtECH = 65037;
inline constexpr uint16_t kExtRenegotiationInfo = 65281;

inline constexpr uint16_t kGroupP256 = 23;
inline constexpr uint16_t kGroupP384 = 24;
inline constexpr uint16_t kGroupP521 = 25;
inline constexpr uint16_t kGroupX25519 = 29;
inline constexpr uint16_t kGroupX25519MLKEM768 = 4588;    // ML-KEM-768 key || X25519 public
inline constexpr uint16_t kGroupX25519Kyber768 = 25497;   // X25519 public || Kyber-768 key

// GREASE values have the form 0x?A?A.
inline constexpr bool IsGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

struct Extension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;  // raw body, in wire order
};

// The private half of one key share, in the form the key exchange needs:
//   X25519 (29):          the 32-byte scalar;
//   P-256 (23):           the 32-byte big-endian scalar;
//   X25519MLKEM768 (4588): ML-KEM-768 decapsulation key (2400) || X25519 scalar (32),
//                          the two fields of tls::X25519MLKEM768ClientKey in share order;
//   X25519Kyber768 (25497): X25519 scalar (32) || decapsulation key (2400).
// GREASE shares have none.
struct KeySharePrivate {
  uint16_t Group = 0;
  std::vector<uint8_t> Public;
  std::vector<uint8_t> Private;
};

struct ClientHelloMsg {
  uint16_t RecordVersion = 0x0301, LegacyVersion = 0x0303;
  std::array<uint8_t, 32> Random{};
  std::vector<uint8_t> SessionId;
  std::vector<uint16_t> CipherSuites;
  std::vector<uint8_t> CompressionMethods{0};
  std::vector<Extension> Extensions;

  // The handshake message: type 1, 24-bit length, body. A padding extension
  // is sized anew by the pad-to-512 rule (and left out where the rule says
  // so); every other extension is written as it is.
  std::vector<uint8_t> Marshal() const;
  // The first extension of that type, or nullptr.
  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
};

struct HelloShape;         // shapes.hpp
struct RandomizedWeights;  // randomized.hpp

struct HelloFingerprint {
  std::string Client;
  std::string Version;
  uint64_t Seed = 0;        // only the randomized fingerprint has one
  bool Randomized = false;
  const RandomizedWeights* Weights = nullptr;  // only the randomized fingerprint has them
  const HelloShape* Shape = nullptr;           // the table row's shape; null for randomized/empty

  // No fingerprint: both texts empty and neither seed nor weights.
  bool Empty() const { return Client.empty() && Version.empty() && !Randomized && Weights == nullptr; }
};

// Looks a fingerprint name up, logging as the core does; false for "" and
// "none" (silently) and for unknown names (with a warning).
bool GetFingerprint(std::string_view name, HelloFingerprint& out);

struct HelloParams {
  std::string ServerName;                // no server_name extension for an IP literal or ""
  std::vector<std::string> NextProtos;   // used only where the shape has no list of its own (randomized)
  uint16_t MaxVersion = 0x0304;          // 0x0303: no TLS 1.3 parts
};

struct HandshakeState {
  ClientHelloMsg Hello;
  std::vector<KeySharePrivate> KeyShares;  // in key_share order, GREASE left out
  HelloFingerprint Fingerprint;
};

// A fresh hello for one connection: randoms, GREASE, shuffle and key shares.
Result<HandshakeState> BuildHandshakeState(const HelloFingerprint& fp, const HelloParams& params);
// After a HelloRetryRequest: one fresh share of the selected group, the
// cookie (when given) and otherwise the same hello in the same order.
::krav::Status RebuildForRetry(HandshakeState& st, uint16_t selectedGroup, std::span<const uint8_t> cookie);
// ALPN limited to "http/1.1"; an ALPN extension is appended when absent.
void ApplyWebsocketALPN(ClientHelloMsg& hello);
// X25519MLKEM768 (4588) removed from every supported_groups and key_share
// extension and from the kept private shares.
void RemoveX25519MLKEM768(HandshakeState& st);
// A fresh key share of one group (29, 23, 4588, 25497).
Result<KeySharePrivate> GenerateKeyShare(uint16_t group);
// Every name of the fingerprint table, in table order.
std::vector<std::string> FingerprintNames();

// Helpers for the edits and the engine: the lists inside extension bodies.
std::vector<uint16_t> ParseU16List(std::span<const uint8_t> body);  // 2-byte length prefix
std::vector<uint8_t> EncodeU16List(std::span<const uint16_t> values);
std::vector<uint8_t> EncodeALPN(const std::vector<std::string>& protocols);

}  // namespace krav::component::utls
