/*
 * Measures the leading address from its type byte and, for names, the length byte.
 */
#include "listener/shadowsocks/datagram.hpp"

namespace krav::listener::shadowsocks {

size_t DatagramAddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t need = 0;
  switch (b[0]) {
    case 1:
      need = 7;
      break;
    case 3:
      if (b.size() < 2) return 0;
      // Type, length and two port bytes surround the name: length 11 gives 15.
      need = 4 + size_t(b[1]);
      break;
    case 4:
      need = 19;
      break;
    default:
      return 0;
  }
  return b.size() < need ? 0 : need;
}

}  // namespace krav::listener::shadowsocks
