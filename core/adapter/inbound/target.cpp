/*
 * Parses a SOCKS address in wire form, or the host text of a CONNECT request, into the destination
 * fields of a Metadata. Names lose their trailing dots and are checked before anything is stored,
 * so a refused name leaves the record as it came.
 */
#include "adapter/inbound/target.hpp"

#include "common/netip.hpp"

#include <string>

namespace krav::adapter::inbound {

namespace {

uint16_t PortAt(std::span<const uint8_t> b, size_t at) { return uint16_t(uint16_t(b[at]) << 8 | b[at + 1]); }

std::string_view TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// True for empty text as well, so "example.com:" counts as a host with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool SetDestinationFromSocksAddr(Metadata& m, std::span<const uint8_t> a) {
  if (a.empty()) return false;
  switch (a[0]) {
    case 1:
      // One type byte, four address bytes and two port bytes.
      if (a.size() < 7) return false;
      m.DstIP = IpAddr::FromBytes(a.data() + 1, 4);
      m.DstPort = PortAt(a, 5);
      return true;
    case 3: {
      // The size is checked before the name is read: type, length, name and port, so an 11-byte
      // name needs 15 bytes.
      if (a.size() < 2 || a.size() < size_t(a[1]) + 4) return false;
      size_t len = a[1];
      std::string_view name = TrimTrailingDots(std::string_view(reinterpret_cast<const char*>(a.data() + 2), len));
      // A name no host may have leaves the destination unset: the tunnel
      // refuses metadata without one.
      if (!IsHostName(name)) return false;
      m.Host = LowerHostName(name);
      m.DstPort = PortAt(a, 2 + len);
      return true;
    }
    case 4:
      if (a.size() < 19) return false;
      m.DstIP = IpAddr::FromBytes(a.data() + 1, 16).Unmap();
      m.DstPort = PortAt(a, 17);
      return true;
    default:
      return false;
  }
}

void SetDestinationFromConnectHost(Metadata& m, std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view after = hostport.substr(colon + 1);
    // In "[2001:db8::1]" the last colon is followed by "1]", which is not all digits, so the text
    // stays whole and only loses its brackets below.
    if (AllDigits(after)) {
      host = hostport.substr(0, colon);
      port = after;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = TrimTrailingDots(host);
  if (!IsHostName(host) && !IpAddr::Parse(host).ok()) return;
  if (port.empty()) port = "80";
  (void)m.SetRemoteAddress(JoinHostPort(LowerHostName(host), port));
}

}  // namespace krav::adapter::inbound
