// Hysteria2's bytes without any I/O: the TCP request and response at the
// head of a proxy stream, the UDP message of one datagram, fragmenting a
// message to the connection's datagram size and putting fragments back.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::transport::hysteria2 {

// The first varint of a proxy TCP stream; any other first varint belongs
// to HTTP/3.
inline constexpr uint64_t kTcpRequestType = 0x401;

// Bounds a reader holds the peer to (an address text, a message, padding).
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// QUIC's variable-length integer (RFC 9000 16).
size_t VarintLen(uint64_t v);
void PutVarint(std::vector<uint8_t>& out, uint64_t v);
// The varint at the start of b: its value and size, or nullopt while b is
// too short for it.
std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> b);

// Client to server, the type varint included.
std::vector<uint8_t> EncodeTcpRequest(std::string_view address, std::span<const uint8_t> padding);
// Server to client: 0 OK, 1 error, then the message text and padding.
std::vector<uint8_t> EncodeTcpResponse(bool ok, std::string_view message, std::span<const uint8_t> padding);

struct TcpRequest {
  std::string Address;
};
struct TcpResponse {
  bool OK = false;
  std::string Message;
};

// Reading what may still be arriving: the value and the bytes it took
// once b holds all of it, nullopt while it does not; an error for bytes
// no peer of ours sends (another type, an oversized field).
template <class T>
struct Parsed {
  T Value;
  size_t Used = 0;
};
Result<std::optional<Parsed<TcpRequest>>> ParseTcpRequest(std::span<const uint8_t> b);
Result<std::optional<Parsed<TcpResponse>>> ParseTcpResponse(std::span<const uint8_t> b);

// One UDP datagram. Data points into the parsed buffer.
struct UdpMessage {
  uint32_t SessionID = 0;
  uint16_t PacketID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::string Address;
  std::span<const uint8_t> Data;
};
size_t UdpHeaderSize(std::string_view address);
void EncodeUdpMessage(const UdpMessage& m, std::vector<uint8_t>& out);
// A whole datagram; "short UDP message", "bad fragment" and the address
// bounds are errors (the caller drops the datagram).
Result<UdpMessage> ParseUdpMessage(std::span<const uint8_t> b);

// m as datagrams of at most maxSize bytes each, sharing one packet id:
// one datagram when it fits, else up to 255 fragments; a header that
// leaves no room, or more than 255 fragments, is "UDP message too large".
Result<std::vector<std::vector<uint8_t>>> FragmentUdpMessage(const UdpMessage& m, size_t maxSize);

// Puts fragments back together, one packet at a time per session: a
// fragment of another packet id drops the one in progress, so a lost
// fragment costs its packet and nothing more.
class Defragger {
 public:
  struct Packet {
    uint32_t SessionID = 0;
    std::string Address;
    std::vector<uint8_t> Data;
  };
  // The whole packet once m completes one (at once for an unfragmented m).
  std::optional<Packet> Feed(const UdpMessage& m);
  // Forgets a session (its packet in progress).
  void Drop(uint32_t session) { sessions_.erase(session); }
  size_t Pending() const { return sessions_.size(); }

 private:
  struct InProgress {
    uint16_t PacketID = 0;
    uint8_t Count = 0, Have = 0;
    std::string Address;
    std::vector<std::vector<uint8_t>> Frags;
    std::vector<bool> Got;
    size_t Bytes = 0;
  };
  std::unordered_map<uint32_t, InProgress> sessions_;
};

}  // namespace krav::transport::hysteria2
