/*
 * Splits a SOCKS5 UDP datagram into address and payload without copying, so both views last only
 * as long as the packet's bytes.
 */
#include "listener/socks/wire.hpp"

namespace krav::listener::socks {

size_t SocksAddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t len = 0;
  switch (b[0]) {
    // Type byte, address and two port bytes: 1+4+2 for IPv4; a name adds its length byte, so
    // "a.com" takes 5+4 = 9.
    case 1: len = 7; break;
    case 4: len = 19; break;
    case 3: len = b.size() < 2 ? 0 : size_t(b[1]) + 4; break;
    default: return 0;
  }
  return len != 0 && b.size() >= len ? len : 0;
}

Result<Datagram> ParseDatagram(std::span<const uint8_t> packet) {
  if (packet.size() < 5) return Error::New("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return Error::New("reserved fields should be zero");
  if (packet[2] != 0) return Error::New("discarding fragmented payload");
  auto rest = packet.subspan(3);
  size_t len = SocksAddrLen(rest);
  if (len == 0) return Error::New("failed to read UDP header");
  return Datagram{rest.subspan(0, len), rest.subspan(len)};
}

}  // namespace krav::listener::socks
