// Random bytes through what the SOCKS listeners parse themselves: the UDP
// datagram header, the target address of a stream or datagram, and the
// host part of a CONNECT request.
#include "adapter/inbound/target.hpp"
#include "common/netip.hpp"
#include "listener/socks/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace socks_fuzz {

namespace {

// Whether a complete address of type 3 carries a name a host may have
// (trailing dots aside); addresses of the other types always pass.
bool NameAccepted(std::span<const uint8_t> addr) {
  if (addr.empty() || addr[0] != 3 || addr.size() < 2) return true;
  std::string_view name(reinterpret_cast<const char*>(addr.data() + 2), addr[1]);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return krav::IsHostName(name);
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  krav::Metadata m;
  if (auto d = krav::listener::socks::ParseDatagram(in); d.ok()) {
    if (d->addr.size() != krav::listener::socks::SocksAddrLen(d->addr)) std::abort();
    if (d->addr.data() + d->addr.size() != d->payload.data()) std::abort();
    if (krav::adapter::inbound::SetDestinationFromSocksAddr(m, d->addr) != NameAccepted(d->addr)) std::abort();
    (void)m.RemoteAddress();
  }
  krav::Metadata n;
  bool set = krav::adapter::inbound::SetDestinationFromSocksAddr(n, in);
  if (set != (krav::listener::socks::SocksAddrLen(in) != 0 && NameAccepted(in))) std::abort();
  // Names reach the rules in one form.
  for (char c : n.Host)
    if (c >= 'A' && c <= 'Z') std::abort();
  krav::Metadata h;
  krav::adapter::inbound::SetDestinationFromConnectHost(
      h, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)h.RemoteAddress();
  return 0;
}

}  // namespace socks_fuzz
