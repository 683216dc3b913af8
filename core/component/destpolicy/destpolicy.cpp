/*
 * Decides whether a destination address counts as private and refuses it for flows that have
 * private destinations turned off. IsPrivateDestination tests fixed address blocks, looks into
 * IPv6 forms that carry an IPv4 address, and asks the interface lookup last. Check applies that
 * verdict to a flow and returns an error wrapping ErrRefused.
 */
#include "component/destpolicy/destpolicy.hpp"

#include "common/log/log.hpp"
#include "component/iface/iface.hpp"

#include <algorithm>

namespace krav::component::destpolicy {

namespace {

bool inV4(const std::array<uint8_t, 4>& a, uint8_t b0, uint8_t b1, int bits) {
  uint32_t v = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  uint32_t p = uint32_t(b0) << 24 | uint32_t(b1) << 16;
  // A shift by 32 would be undefined, so zero bits get an empty mask.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (v & mask) == (p & mask);
}

bool privateV4(const std::array<uint8_t, 4>& a) {
  return inV4(a, 0, 0, 8) ||          // "this network": connects reach the machine
         inV4(a, 127, 0, 8) ||        // loopback
         inV4(a, 10, 0, 8) ||         // private
         inV4(a, 172, 16, 12) ||      // private
         inV4(a, 192, 168, 16) ||     // private
         inV4(a, 169, 254, 16) ||     // link-local
         inV4(a, 224, 0, 4) ||        // multicast
         (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

}  // namespace

bool IsPrivateDestination(const IpAddr& raw) {
  // An address that is not set counts as private, so Check refuses it when the flag is on.
  if (!raw.IsValid()) return true;
  IpAddr ip = raw.Unmap();
  if (ip.Is4()) {
    if (privateV4(ip.As4())) return true;
  } else {
    auto b = ip.As16();
    bool zero12 = true;
    for (int i = 0; i < 12; ++i) zero12 = zero12 && b[i] == 0;
    // ::a.b.c.d (deprecated compatible form) and :: / ::1 themselves.
    if (zero12) {
      std::array<uint8_t, 4> v4{b[12], b[13], b[14], b[15]};
      if (privateV4(v4) || ip.IsLoopback() || ip.IsUnspecified()) return true;
    }
    if ((b[0] & 0xfe) == 0xfc) return true;                   // unique-local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // link-local fe80::/10
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;   // site-local fec0::/10
    if (b[0] == 0xff) return true;                            // multicast
    // NAT64 well-known prefix 64:ff9b::/96 carrying a private IPv4.
    static constexpr uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(nat64, nat64 + 12, b.begin()) && privateV4({b[12], b[13], b[14], b[15]})) return true;
  }
  // Reached when no block matched, so a public address can still count as private if the lookup
  // reports it as local.
  auto own = iface::IsLocalIp(ip);
  return own.ok() && *own;
}

const Error& ErrRefused() {
  static const Error e = Error::New("private destination refused");
  return e;
}

Status Check(const Metadata& flow, const IpAddr& ip, uint16_t port, bool warn) {
  // The flag is tested first, so other flows skip the address tests and the interface lookup.
  if (!flow.PrivateDestinationsOff || !IsPrivateDestination(ip)) return Status();
  std::string dst = AddrPort{ip.Unmap(), port}.String();
  if (warn)
    log::Warnln("[{}] {}: destination {} refused: private destinations are off for this listener",
                String(flow.Type), flow.InName, dst);
  return wrapf(ErrRefused(), "destination {} refused: private destinations are off for this listener", dst);
}

}  // namespace krav::component::destpolicy
