// What the two floors of krav_e2e_tun share: a device made as the TUN
// inbound makes it, and the policy route that sends one protocol to the
// server into it while the floor's own marked sockets go out directly.
#pragma once

#include "listener/tun/device.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace krav::e2e {

// The core's Device with the bench TUN's options (IFF_VNET_HDR and the
// offloads, MTU 9000, 198.18.0.1/30). Empty when it opened, else why not.
inline std::string OpenFloorDevice(const char* name, std::unique_ptr<listener::tun::Device>& dev) {
  listener::tun::DeviceOptions o;
  o.Name = name;
  o.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
  o.MTU = 9000;
  o.Offload = true;
  auto d = listener::tun::Device::Open(o);
  if (!d.ok()) return "device: " + d.error().Message();
  dev = std::move(*d);
  return {};
}

// The rules at pref and pref + 1: marked sockets by the main table, proto
// ("udp", "tcp") to `to` by table, whose default route is the device.
// DropFloorRoute takes the rules out again (the table goes with the device).
inline bool AddFloorRoute(bool (*sh)(const std::string&), const std::string& dev, int table, int mark, int pref,
                          const char* proto, const std::string& to) {
  return sh(fmt::format("ip route add default dev {} table {}", dev, table)) &&
         sh(fmt::format("ip rule add pref {} fwmark {:#x} lookup main", pref, mark)) &&
         sh(fmt::format("ip rule add pref {} ipproto {} to {} lookup {}", pref + 1, proto, to, table)) &&
         sh(fmt::format("sysctl -qw net.ipv4.conf.{}.rp_filter=0 net.ipv4.conf.all.rp_filter=0", dev));
}
inline void DropFloorRoute(bool (*sh)(const std::string&), int pref) {
  sh(fmt::format("ip rule del pref {}", pref + 1));
  sh(fmt::format("ip rule del pref {}", pref));
}

}  // namespace krav::e2e
