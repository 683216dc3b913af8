// The packet-address encoding: a UDP flow to the marker destination
// "sp.packet-addr.v2fly.arpa":443 whose every datagram starts with its own
// address (type 1 IPv4 or 2 IPv6, the address, the port), as the v2fly
// project's packetaddr package defines it. One flow serves every
// destination; names are not carried.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::vmess {

inline constexpr std::string_view kPacketAddrDomain = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;

// The marker destination in SOCKS5 form.
std::vector<uint8_t> PacketAddrMarker();

// Errors: "packet addr: only IP addresses" for an unset address.
Result<std::vector<uint8_t>> EncodePacketAddr(const IpAddr& ip, uint16_t port, std::span<const uint8_t> payload);
struct PacketAddrDatagram {
  AddrPtr from;
  std::span<const uint8_t> payload;
};
// Errors: "packet addr: invalid address".
Result<PacketAddrDatagram> DecodePacketAddr(std::span<const uint8_t> packet);

}  // namespace krav::transport::vmess
