/*
 * Builds the interface list on Linux from getifaddrs, which reports one entry per address rather
 * than per interface. Entries are grouped by name into one record, created at the name's first
 * appearance. Packet entries then supply the hardware address, and IPv4 or IPv6 entries each add a
 * prefix.
 */
#include "component/iface/system.hpp"

#include "net/socket/addr_convert.hpp"
#include "net/socket/socket_core.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::component::iface {

namespace {

uint32_t FlagsOf(unsigned int f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

// The length of a contiguous mask, or -1.
int MaskBits(const sockaddr* mask, int family) {
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  size_t i = 0;
  for (; i < n && b[i] == 0xff; ++i) bits += 8;
  if (i < n) {
    int ones = std::countl_one(b[i]);
    if (static_cast<uint8_t>(b[i] << ones) != 0) return -1;
    bits += ones;
    for (++i; i < n; ++i)
      if (b[i] != 0) return -1;
  }
  return bits;
}

int64_t MtuOf(int probe, const std::string& name) {
  if (probe < 0) return 0;
  ifreq req{};
  // Copying one byte less than the zeroed field holds keeps the name terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(probe, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

Result<std::vector<SystemInterface>> ListSystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    Error cause = net::socket::SysError(errno);
    return wrapf(cause, "list interfaces: {}", cause);
  }
  std::vector<SystemInterface> out;
  std::map<std::string, size_t> slot;  // name -> index in out
  // Serves only as a handle for the MTU ioctl; if it cannot be opened, MTUs stay 0 and the listing
  // goes on.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  auto entry = [&](const ifaddrs* ifa) -> SystemInterface& {
    // Stores an index, not a pointer, because push_back may move the records. For the same reason
    // the returned reference holds only until the next call.
    auto [it, added] = slot.try_emplace(ifa->ifa_name, out.size());
    if (added) {
      SystemInterface s;
      s.Iface.Name = ifa->ifa_name;
      s.Iface.Index = ::if_nametoindex(ifa->ifa_name);
      s.Iface.Flags = FlagsOf(ifa->ifa_flags);
      s.Iface.MTU = MtuOf(probe, s.Iface.Name);
      out.push_back(std::move(s));
    }
    return out[it->second];
  };

  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // Called before the address check so that an interface without addresses is still listed.
    SystemInterface& s = entry(ifa);
    const sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      // The length is capped at 8, the size of sll_addr, so longer hardware addresses are cut.
      s.Iface.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
      continue;
    }
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) continue;
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto ap = net::socket::FromSockaddr(sa, len);
    if (!ap) continue;
    IpAddr ip = ap->addr.Unmap().WithZone({});
    int bits = static_cast<int>(ip.BitLen());  // no mask: a host prefix
    // MaskBits casts the mask by family, so it is read only when its family matches the address. A
    // mask with gaps gives -1 instead of a length.
    if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == sa->sa_family)
      bits = MaskBits(ifa->ifa_netmask, sa->sa_family);
    s.Iface.Addresses.push_back(IpPrefix(ip, bits));
  }
  ::freeifaddrs(head);
  if (probe >= 0) ::close(probe);
  return out;
}

}  // namespace krav::component::iface
