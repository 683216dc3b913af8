// Random bytes as a mieru UDP association's data segment: a decoded one
// names an address of its type, and its payload is the tail of the input
// after the address.
#include "fuzz_check.hpp"
#include "transport/mieru/segment.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace mieru_datagram_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::mieru;
  std::span<const uint8_t> in(data, size);
  auto d = DecodeDatagramSegment(in);
  if (!d.ok()) return 0;
  size_t head = 0;
  switch (data[0]) {
    case 1:
      FUZZ_CHECK(d->ip.Is4() && d->host.empty());
      head = 1 + 4 + 2;
      break;
    case 4:
      FUZZ_CHECK(d->ip.IsValid() && d->host.empty());
      head = 1 + 16 + 2;
      break;
    case 3:
      FUZZ_CHECK(!d->host.empty() && d->host.size() == data[1] && !d->ip.IsValid());
      head = 2 + data[1] + 2;
      break;
    default:
      FUZZ_CHECK(false);
  }
  FUZZ_CHECK(d->port == uint16_t(data[head - 2] << 8 | data[head - 1]));
  FUZZ_CHECK(d->payload.size() == size - head && d->payload.data() == data + head);
  return 0;
}

}  // namespace mieru_datagram_fuzz
