// The Shadowsocks server's split of a decrypted classic datagram: the
// address it takes is a whole SOCKS5 address inside the datagram, or
// nothing (the datagram is dropped).
#include "fuzz_check.hpp"
#include "listener/shadowsocks/datagram.hpp"

namespace shadowsocks_datagram_fuzz {

using krav::listener::shadowsocks::DatagramAddrLen;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t n = DatagramAddrLen(in);
  if (n == 0) return 0;
  FUZZ_CHECK(n <= in.size());
  switch (in[0]) {
    case 1: FUZZ_CHECK(n == 7); break;
    case 3: FUZZ_CHECK(in.size() >= 2 && n == 4 + size_t(in[1])); break;
    case 4: FUZZ_CHECK(n == 19); break;
    default: FUZZ_CHECK(false);
  }
  return 0;
}

}  // namespace shadowsocks_datagram_fuzz
