// Packets crossing the tunnel: the incoming check and the too-big answer
// never read past the packet (the answer fits the tunnel's MTU), and an
// outgoing rewrite keeps the length and leaves a valid IPv4 header checksum.
#include "fuzz_check.hpp"
#include "transport/masque/wire.hpp"

#include <vector>

namespace masque_packet_fuzz {

using namespace krav::transport::masque;

int TestOneInput(const uint8_t* data, size_t size) {
  (void)CheckIncomingPacket(std::span<const uint8_t>(data, size));
  if (auto icmp = TooBigICMP(std::span<const uint8_t>(data, size))) FUZZ_CHECK(icmp->size() <= kTunnelMTU);
  std::vector<uint8_t> p(data, data + size);
  if (ComposeDatagram(p)) {
    FUZZ_CHECK(p == std::vector<uint8_t>(data, data + size));
    return 0;
  }
  FUZZ_CHECK(p.size() == size);
  if (size >= 20 && (p[0] >> 4) == 4) {
    FUZZ_CHECK(p[8] + 1 == data[8]);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    FUZZ_CHECK(sum == 0xffff);
  }
  return 0;
}

}  // namespace masque_packet_fuzz
