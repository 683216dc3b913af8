/*
 * Encodes and decodes datagrams that carry their own address, and builds the destination that
 * marks such a flow. The functions keep no state, and ports are big-endian throughout. Encoding
 * copies the payload, whereas decoding returns a view into the packet.
 */
#include "transport/vmess/packetaddr_codec.hpp"

#include <algorithm>
#include <memory>

namespace krav::transport::vmess {

std::vector<uint8_t> PacketAddrMarker() {
  // Type, length, name and port: the 25-character name makes 29 bytes, ending in 0x01 0xBB for
  // port 443.
  std::vector<uint8_t> out(2 + kPacketAddrDomain.size() + 2);
  out[0] = 3;
  out[1] = uint8_t(kPacketAddrDomain.size());
  std::copy(kPacketAddrDomain.begin(), kPacketAddrDomain.end(), out.begin() + 2);
  out[out.size() - 2] = uint8_t(kPacketAddrPort >> 8);
  out[out.size() - 1] = uint8_t(kPacketAddrPort & 0xff);
  return out;
}

Result<std::vector<uint8_t>> EncodePacketAddr(const IpAddr& ip, uint16_t port, std::span<const uint8_t> payload) {
  if (!ip.IsValid()) return Error::New("packet addr: only IP addresses");
  // An IPv4-mapped IPv6 address goes out as plain IPv4, type 1.
  IpAddr a = ip.Unmap();
  std::vector<uint8_t> out;
  // 19 is the largest prefix: type, 16 address bytes and port.
  out.reserve(19 + payload.size());
  if (a.Is4()) {
    auto b = a.As4();
    out.push_back(1);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = a.As16();
    out.push_back(2);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<PacketAddrDatagram> DecodePacketAddr(std::span<const uint8_t> packet) {
  static const Error& bad = *new Error(Error::New("packet addr: invalid address"));
  if (packet.empty()) return bad;
  size_t ipLen = packet[0] == 1 ? 4 : packet[0] == 2 ? 16 : 0;
  // An unknown type leaves ipLen at 0. An IPv4 packet of exactly 7 bytes passes, with an empty
  // payload.
  if (ipLen == 0 || packet.size() < 1 + ipLen + 2) return bad;
  IpAddr ip = IpAddr::FromBytes(packet.data() + 1, ipLen);
  uint16_t port = uint16_t(packet[1 + ipLen] << 8 | packet[2 + ipLen]);
  // The payload points into packet, so that buffer must stay alive and unchanged while it is used.
  return PacketAddrDatagram{std::make_shared<UdpAddr>(ip, port), packet.subspan(3 + ipLen)};
}

}  // namespace krav::transport::vmess
