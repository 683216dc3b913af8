// IP packets as the TUN device carries them: a bounds-checked parser, the
// address rewrite of the system stack (with checksum updates) and the few
// packets the stack builds itself (UDP replies, echo replies).
//
// Every length is checked against the bytes at hand and against the
// enclosing header: a malformed or truncated packet does not parse and is
// dropped by the caller.
#pragma once

#include "common/netip.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace krav::listener::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// One parsed packet; offsets point into the bytes it was parsed from.
struct PacketView {
  int version = 0;  // 4 or 6
  uint8_t proto = 0;
  IpAddr src;
  IpAddr dst;
  size_t transportOffset = 0;  // start of the TCP/UDP/ICMP header
  size_t length = 0;           // the IP packet's own length (may be below the bytes read)
  // TCP and UDP.
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  size_t payloadOffset = 0;
  size_t payloadLength = 0;
  uint8_t tcpFlags = 0;
  // ICMP and ICMPv6.
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  uint16_t icmpId = 0;
  uint16_t icmpSeq = 0;

  AddrPort Source() const { return {src, srcPort}; }
  AddrPort Destination() const { return {dst, dstPort}; }
  bool IsEchoRequest() const {
    return (proto == kProtoICMP && icmpType == 8 && icmpCode == 0) ||
           (proto == kProtoICMPv6 && icmpType == 128 && icmpCode == 0);
  }
};

// TCP, UDP, ICMP echo and ICMPv6 packets without IPv6 extension headers and
// not fragmented; nothing else parses.
std::optional<PacketView> ParsePacket(std::span<const uint8_t> data);

// Internet checksum helpers (ones' complement sums, network byte order).
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
uint16_t ChecksumFold(uint32_t sum);

// Rewrites the addresses and ports of a parsed TCP or UDP packet in place
// (families must stay) and updates the checksums incrementally.
void RewriteAddrs(std::span<uint8_t> packet, const PacketView& view, const AddrPort& src, const AddrPort& dst);

// Raises the MSS option of a parsed TCP SYN to mss when it is below it
// (checksum updated); false when there is none to raise. Options are read
// within the header's own length only.
bool RaiseMss(std::span<uint8_t> packet, const PacketView& view, uint16_t mss);
// The MSS option of a parsed TCP SYN, when it has one.
std::optional<uint16_t> MssOf(std::span<const uint8_t> packet, const PacketView& view);

// A UDP packet from src to dst (one family) with full checksums.
std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload);

// The echo reply to a parsed echo request: addresses swapped, type 0 (129
// for ICMPv6), same id, sequence and data.
std::vector<uint8_t> BuildEchoReply(std::span<const uint8_t> request, const PacketView& view);
// An echo reply from `from` to `to` carrying an ICMP message as read from
// a socket (ICMP header and data).
std::vector<uint8_t> BuildICMPPacket(const IpAddr& from, const IpAddr& to, std::span<const uint8_t> icmp);

}  // namespace krav::listener::tun
