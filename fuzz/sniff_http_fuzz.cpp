// The HTTP sniffer over arbitrary first bytes of a stream.
#include "component/sniffer/sniffer.hpp"

#include <cstddef>
#include <cstdint>

namespace sniff_http_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  (void)krav::component::sniffer::SniffHTTP({data, size});
  return 0;
}

}  // namespace sniff_http_fuzz
