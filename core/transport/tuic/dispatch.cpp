/*
 * Picks the protocol version of a stream or datagram from its first byte, and decodes a datagram
 * into that version's packet or an error.
 */
#include "transport/tuic/dispatch.hpp"

namespace krav::transport::tuic {

uint8_t RouteByFirstByte(std::span<const uint8_t> b, bool v4, bool v5) {
  if (b.empty()) return 0;
  if (b[0] == v4::kVersion && v4) return v4::kVersion;
  if (b[0] == v5::kVersion && v5) return v5::kVersion;
  return 0;
}

DatagramCommand ReadDatagram(std::span<const uint8_t> b, bool v4, bool v5) {
  DatagramCommand out;
  out.version = RouteByFirstByte(b, v4, v5);
  if (out.version == v5::kVersion) {
    // The head is read first, so that a command other than Packet leaves both err and v5 unset.
    auto head = v5::ReadCommandHead(b);
    if (!head.ok()) {
      out.err = head.error();
    } else if (head->TYPE == v5::Packet) {
      auto p = v5::ReadPacket(b);
      if (p.ok())
        out.v5 = *p;
      else
        out.err = p.error();
    }
  } else if (out.version == v4::kVersion) {
    auto p = v4::ReadPacket(b);
    if (p.ok())
      out.v4 = *p;
    else
      out.err = p.error();
  }
  return out;
}

}  // namespace krav::transport::tuic
