// The TLS sniffer and the ClientHello reader over arbitrary bytes.
#include "component/sniffer/sniffer.hpp"

#include <cstddef>
#include <cstdint>

namespace sniff_tls_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  namespace sn = krav::component::sniffer;
  auto got = sn::SniffTLS({data, size});
  // A request for more data always asks for more than was given.
  if (got.needAtLeast != 0 && got.needAtLeast <= size) __builtin_trap();
  if (size > 4) (void)sn::ReadClientHello({data + 4, size - 4});
  return 0;
}

}  // namespace sniff_tls_fuzz
