// The VMess request and response headers: the AEAD header (authentication
// ID, sealed length, connection nonce, sealed header) for alterId 0, and
// the legacy MD5-authenticated header encrypted with AES-128-CFB for
// alterId > 0. Pure codecs over bytes: the connection does the I/O.
//
// Layouts follow the v2fly "VMess protocol" description (request header,
// options, security numbers, address in port-then-address form) and its
// "VMessAEAD" proposal (sealed header and response).
#pragma once

#include "common/result.hpp"
#include "transport/vmess/crypto.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace krav::transport::vmess {

inline constexpr uint8_t kVersion = 1;

// Security numbers as the header carries them.
enum class Security : uint8_t { Legacy = 1, Auto = 2, AES128GCM = 3, ChaCha20Poly1305 = 4, None = 5, Zero = 6 };

// Option bits of the request header.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

// The AEAD header's fixed front: auth ID, sealed length, nonce.
inline constexpr size_t kAEADHeaderFront = 16 + 18 + 8;
// The sealed response length.
inline constexpr size_t kAEADResponseLength = 18;

// The secrets of one connection. The response key and IV are SHA-256 (AEAD
// header) or MD5 (legacy header) of the request's.
struct Session {
  Key16 requestKey{}, requestIV{};
  Key16 responseKey{}, responseIV{};
  uint8_t responseV = 0;
  bool aead = true;
  Security security = Security::AES128GCM;
  uint8_t option = kOptionChunkStream;
  uint8_t command = kCommandTCP;
};

// From 33 random bytes: request key, IV and the response check byte.
Session NewSession(std::span<const uint8_t, 33> random, bool aead);

// A SOCKS5 address (type 1/3/4, address, port) in VMess form (port, type
// 1/2/3, address); empty when it does not parse.
std::vector<uint8_t> AddressFromSocks(std::span<const uint8_t> socks);
// The other way: a VMess address at the front of b and its length; false
// when it is cut short or of an unknown type.
bool AddressToSocks(std::span<const uint8_t> b, std::vector<uint8_t>& socks, size_t& used);

// Version, body IV and key, response byte, option, padding length and
// security, reserved, command, address (not for mux), padding, FNV-1a.
// padding is at most 15 bytes.
std::vector<uint8_t> EncodeHeaderPlain(const Session& s, std::span<const uint8_t> address,
                                       std::span<const uint8_t> padding);

// The AEAD form of a plain header under cmdKey.
std::vector<uint8_t> SealAEADHeader(const Key16& cmdKey, std::span<const uint8_t> plain, int64_t unixTime,
                                    std::span<const uint8_t, 4> authRand, std::span<const uint8_t, 8> nonce);
// The legacy form: HMAC-MD5 of the time under the chosen ID, then the plain
// header in AES-128-CFB under the command key of the primary ID.
std::vector<uint8_t> SealLegacyHeader(const Key16& authID, const Key16& cmdKey, std::span<const uint8_t> plain,
                                      uint64_t unixTime);

// Server half of the AEAD header, in two steps: the front gives the length
// of the sealed rest (plain length + 16); then the rest gives the plain
// header. Errors: "invalid auth id", "failed to open header length",
// "failed to open header".
struct AEADFront {
  int64_t unixTime = 0;
  size_t sealedLength = 0;
};
Result<AEADFront> OpenAEADHeaderFront(const Key16& cmdKey, std::span<const uint8_t, kAEADHeaderFront> front);
Result<std::vector<uint8_t>> OpenAEADHeaderRest(const Key16& cmdKey, std::span<const uint8_t, kAEADHeaderFront> front,
                                                std::span<const uint8_t> rest);

// A parsed plain header (server half and tests).
struct RequestHeader {
  Session session;
  std::vector<uint8_t> address;  // VMess form; empty for mux
};
// Errors: "invalid header" (short, bad version or address), "invalid header
// checksum".
Result<RequestHeader> ParseHeaderPlain(std::span<const uint8_t> plain, bool aead);

// The AEAD response: sealed length (18 bytes), then the sealed 4-byte
// header (response byte, option, command, command length 0).
std::vector<uint8_t> SealAEADResponse(const Session& s, std::span<const uint8_t> plain);
// Opens the sealed length; the sealed payload that follows is that + 16.
Result<size_t> OpenAEADResponseLength(const Session& s, std::span<const uint8_t, kAEADResponseLength> sealed);
Result<std::vector<uint8_t>> OpenAEADResponse(const Session& s, std::span<const uint8_t> sealed);

// "unexpected response header"
const Error& ErrResponseHeader();

}  // namespace krav::transport::vmess
