// Capsules arrive from the server: a whole capsule's value never passes
// 65,535 bytes, and walking a stream of them always makes progress.
#include "fuzz_check.hpp"
#include "transport/masque/wire.hpp"

namespace masque_capsule_fuzz {

using namespace krav::transport::masque;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    WireFrame f;
    auto used = ReadCapsule(rest, f);
    if (!used || *used == 0) break;
    FUZZ_CHECK(*used <= rest.size());
    FUZZ_CHECK(f.value.size() <= kMaxWireLength);
    if (f.type == kCapsuleDatagram) {
      auto again = DatagramCapsule(f.value);
      WireFrame g;
      auto back = ReadCapsule(again, g);
      FUZZ_CHECK(back && *back == again.size() && g.value.size() == f.value.size());
    }
    rest = rest.subspan(*used);
  }
  return 0;
}

}  // namespace masque_capsule_fuzz
