// The segments of the mieru engine: keys, nonces, the sealed header and the
// names of the settings, as plain functions (the fuzz target reads them).
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::mieru {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
// type(1) length(2), sealed.
inline constexpr size_t kSealedHeaderSize = 3 + kTagSize;
inline constexpr size_t kMaxPayload = 16 * 1024;

using Key = std::array<uint8_t, kKeySize>;
Key UserKey(std::string_view user, std::string_view password);

enum class SegmentType : uint8_t { Open = 1, Data = 2, Close = 3, Reply = 4 };

// The nonce of one direction: the random start, incremented per seal.
struct NonceCounter {
  std::array<uint8_t, kNonceSize> n{};
  void Next();
};

struct SegmentHeader {
  SegmentType Type;
  uint16_t Length;
};
// Seals a plain text (header or payload) with the nonce and steps it on.
std::vector<uint8_t> Seal(const Key& key, NonceCounter& nonce, std::span<const uint8_t> plain);
// Opens a sealed text into plain (at least sealed.size() - kTagSize bytes).
bool Open(const Key& key, const std::array<uint8_t, kNonceSize>& nonce, std::span<const uint8_t> sealed,
          std::span<uint8_t> plain);
// The sealed header of a segment.
std::vector<uint8_t> SealHeader(const Key& key, NonceCounter& nonce, SegmentHeader h);
// Opens a sealed segment header; gives type and payload length (checked
// against kMaxPayload) or the reason it is refused.
Result<SegmentHeader> OpenHeader(const Key& key, const std::array<uint8_t, kNonceSize>& nonce,
                                 std::span<const uint8_t> sealed);

// Multiplexing levels and handshake modes by name; -1 for an unknown name.
int MultiplexingLevel(std::string_view name);
int HandshakeMode(std::string_view name);

// A UDP association's data segment: the datagram's address in SOCKS5 form
// (type 1 IPv4, 3 a name of 1 to 255 bytes, 4 IPv6; a big-endian port),
// then the datagram. Anything shorter fails with "mieru: bad datagram
// address"; the payload is a view into seg.
struct DatagramSegment {
  std::string host;  // a name (type 3)
  IpAddr ip;         // an address (types 1 and 4), IPv4-mapped unmapped
  uint16_t port = 0;
  std::span<const uint8_t> payload;
};
Result<DatagramSegment> DecodeDatagramSegment(std::span<const uint8_t> seg);

// Traffic patterns: the standard Base64 of at most 256 bytes.
Result<std::vector<uint8_t>> DecodeTrafficPattern(std::string_view text);
Error ValidateTrafficPattern(std::span<const uint8_t> pattern);

}  // namespace krav::transport::mieru
