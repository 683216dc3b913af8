// Random datagrams through the TUIC server's dispatch by first byte: a
// version it does not serve is ignored, version 5 hands on only packets,
// version 4 takes packets or reports an error, never both.
#include "fuzz_check.hpp"
#include "transport/tuic/dispatch.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tuic_dispatch_fuzz {

using namespace krav::transport::tuic;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool v4 = data[0] & 1, v5 = data[0] & 2;
  std::span<const uint8_t> b(data + 1, size - 1);
  auto d = ReadDatagram(b, v4, v5);
  FUZZ_CHECK(d.version == RouteByFirstByte(b, v4, v5));
  if (d.version == 0) {
    FUZZ_CHECK(!d.err && !d.v4 && !d.v5);
    FUZZ_CHECK(b.empty() || (b[0] != 4 || !v4) || (b[0] != 5 || !v5));
    return 0;
  }
  FUZZ_CHECK(!(d.err && (d.v4 || d.v5)));
  FUZZ_CHECK(!(d.v4 && d.v5));
  if (d.version == 4) FUZZ_CHECK(d.err || d.v4);
  if (d.v5) FUZZ_CHECK(b.size() >= 2 && b[1] == v5::Packet);
  return 0;
}

}  // namespace tuic_dispatch_fuzz
