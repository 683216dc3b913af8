// The dns-hijack entries and hardware addresses of the TUN settings: a
// parsed entry is an IP address and port that reads the same again; a
// parsed hardware address has one of the lengths the forms allow.
#include "fuzz_check.hpp"
#include "listener/tun/options.hpp"

#include <string>
#include <string_view>

namespace tun_dns_hijack_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = krav::listener::tun::ParseDnsHijack(text);
  if (entry.ok()) {
    FUZZ_CHECK(entry->addr.IsValid());
    // A zone text may itself hold "any" or "://", which a second reading
    // would take apart.
    const std::string text2 = entry->String();
    if (entry->addr.Zone().empty()) {
      auto again = krav::listener::tun::ParseDnsHijack(text2);
      FUZZ_CHECK(again.ok() && *again == *entry);
    }
  } else {
    FUZZ_CHECK(entry.error().Message().starts_with("parse dns-hijack url error: "));
  }
  auto mac = krav::listener::tun::ParseMAC(text);
  if (mac.ok()) FUZZ_CHECK(mac->size() == 6 || mac->size() == 8 || mac->size() == 20);
  return 0;
}

}  // namespace tun_dns_hijack_fuzz
