// The system hosts file is outside input: parsing any text must not crash,
// and every entry it yields must have a valid address text and a key that
// is its own lower-cased form.
#include "fuzz_check.hpp"
#include "dns/hosts_file.hpp"
#include "common/netip.hpp"

#include <string_view>

namespace hosts_file_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = krav::dns::parseHostsText(text);
  for (const auto& [key, host] : table) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(krav::dns::hostsKey(key) == key);
    FUZZ_CHECK(!host.addrs.empty());
    for (const auto& a : host.addrs) FUZZ_CHECK(krav::IpAddr::Parse(a).ok());
  }
  return 0;
}

}  // namespace hosts_file_fuzz
