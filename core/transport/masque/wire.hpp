// The byte-level pieces of a CONNECT-IP tunnel: QUIC variable-length
// integers, capsules (DATAGRAM and ROUTE_ADVERTISEMENT), HTTP/3 frames and
// SETTINGS, HTTP datagrams, and the per-packet rules both directions apply.
// Parsers take untrusted server bytes: a short input asks for more, a
// length past kMaxWireLength ends the tunnel instead of sizing a buffer.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace krav::transport::masque {

// The largest capsule value or HTTP/3 frame payload accepted from the server.
constexpr uint64_t kMaxWireLength = 65535;
// The MTU that ICMP too-big answers announce, and the tunnel's own.
constexpr size_t kTunnelMTU = 1280;

constexpr uint64_t kCapsuleDatagram = 0x00;
constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;

constexpr uint64_t kH3FrameData = 0x00;
constexpr uint64_t kH3FrameHeaders = 0x01;
constexpr uint64_t kH3FrameSettings = 0x04;
constexpr uint64_t kH3StreamControl = 0x00;
constexpr uint64_t kSettingH3Datagram = 0x33;
constexpr uint64_t kSettingExtendedConnect = 0x08;
// The service's own setting that the client sends as 1.
constexpr uint64_t kSettingServiceDatagram = 0x276;

constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

size_t VarintLen(uint64_t v);
// Shortest form; v must not exceed kMaxVarint.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v);
// One integer from the front of b: the bytes it took, or 0 when b is short.
size_t ReadVarint(std::span<const uint8_t> b, uint64_t& v);

// 0x00, the packet's length, the packet: one buffer sized exactly.
std::vector<uint8_t> DatagramCapsule(std::span<const uint8_t> packet);

// One address range of a ROUTE_ADVERTISEMENT: version 4 or 6, start and end
// in network order (the first 4 bytes used for IPv4), IP protocol (0 = all).
struct IPRange {
  uint8_t version = 4;
  std::array<uint8_t, 16> start{};
  std::array<uint8_t, 16> end{};
  uint8_t protocol = 0;
};
std::vector<uint8_t> RouteAdvertisementCapsule(std::span<const IPRange> ranges);
// What the client advertises: all of IPv4, then all of IPv6, all protocols.
std::vector<uint8_t> DefaultRouteAdvertisement();

// A capsule or an HTTP/3 frame: its type and a view of its value.
struct WireFrame {
  uint64_t type = 0;
  std::span<const uint8_t> value;
};
// One capsule from the front of b: the bytes it took (0 when b holds less
// than a whole capsule), or an error for a length past kMaxWireLength.
Result<size_t> ReadCapsule(std::span<const uint8_t> b, WireFrame& out);
// The same for one HTTP/3 frame (type, length, payload).
Result<size_t> ReadH3Frame(std::span<const uint8_t> b, WireFrame& out);

using Setting = std::pair<uint64_t, uint64_t>;
// A SETTINGS frame's payload as identifier/value pairs, in order.
Result<std::vector<Setting>> ReadSettings(std::span<const uint8_t> payload);
// One whole SETTINGS frame (type, length, pairs).
std::vector<uint8_t> SettingsFrame(std::span<const Setting> settings);
// The client's control stream opening: stream type 0x00 and its SETTINGS
// (H3_DATAGRAM = 1, 0x276 = 1).
std::vector<uint8_t> ClientControlStreamPrefix();

// An HTTP datagram of a request stream: quarter stream id, context id 0,
// the packet.
std::vector<uint8_t> H3Datagram(uint64_t streamId, std::span<const uint8_t> packet);
// The packet of a datagram for streamId with context id 0; an error for a
// malformed datagram, another stream or another context.
Result<std::span<const uint8_t>> ReadH3Datagram(std::span<const uint8_t> datagram, uint64_t streamId);

// Outgoing: TTL or hop limit decremented in place (the IPv4 header checksum
// recomputed); an error drops the packet. An empty packet passes.
Error ComposeDatagram(std::span<uint8_t> packet);
// Incoming: the checks a packet from the server must pass before it enters
// the stack; nothing is rewritten.
Error CheckIncomingPacket(std::span<const uint8_t> packet);

// The answer to a packet too large for a datagram, back into the caller's
// stack: ICMP destination-unreachable fragmentation-needed (IPv4) or ICMPv6
// packet-too-big, from the packet's destination to its source, announcing
// kTunnelMTU and quoting the packet's start. An error for a packet that is
// not a well-formed IPv4 or IPv6 one.
Result<std::vector<uint8_t>> TooBigICMP(std::span<const uint8_t> packet);

// Ones'-complement sum of 16-bit big-endian words (an odd last byte padded),
// folded to 16 bits; the checksums of IPv4, ICMP and ICMPv6 are its complement.
uint32_t OnesComplementSum(std::span<const uint8_t> b, uint32_t sum = 0);

// The IPv4 header checksum over bytes 0..19 without the checksum word.
uint16_t IPv4HeaderChecksum(std::span<const uint8_t> header);

}  // namespace krav::transport::masque
