// DHCP OFFERs are outside input: any datagram either fails to parse or
// gives a message that writes and reads back the same, and whose name
// servers are read without fault.
#include "fuzz_check.hpp"
#include "dns/dhcpv4.hpp"

#include <span>

namespace dhcpv4_fuzz {

using namespace krav::dns;

int TestOneInput(const uint8_t* data, size_t size) {
  auto m = dhcpv4::Parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto wire = dhcpv4::Serialize(*m);
  FUZZ_CHECK(wire.size() >= dhcpv4::kMinSendSize);
  auto back = dhcpv4::Parse(wire);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == *m);
  auto servers = dhcpv4::DomainNameServers(*m);
  for (const auto& ip : servers) FUZZ_CHECK(ip.Is4());
  if (const auto* v = m->Option(dhcpv4::OptDomainNameServer); v && v->size() % 4 == 0)
    FUZZ_CHECK(servers.size() == v->size() / 4);
  return 0;
}

}  // namespace dhcpv4_fuzz
