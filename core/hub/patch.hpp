// The body of PATCH /configs, decoded whole before anything changes: every
// key optional, a null value the same as an absent one, enumeration names
// read without regard to case; any key of the wrong type or an unknown name
// makes the whole body undecodable, and so does a port outside 0-65535 (0
// closes its listener).
#pragma once

#include "common/constant.hpp"
#include "common/log/log.hpp"
#include "common/netip.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::hub::route {

struct ConfigPatch {
  std::optional<bool> allowLan, sniffing, tcpConcurrent, ipv6;
  std::optional<std::vector<IpPrefix>> skipAuth, lanAllowed, lanDisallowed;
  std::optional<std::string> bindAddress, interfaceName, ssConfig, vmessConfig;
  std::optional<int> port, socksPort, redirPort, tproxyPort, mixedPort;
  // The "tun" object's keys that the TUN settings take over.
  struct Tun {
    bool enable = false;  // absent counts as false
    std::optional<std::string> device;
    std::optional<TUNStack> stack;
    std::optional<std::vector<std::string>> dnsHijack;
    std::optional<bool> autoRoute, autoDetectInterface, strictRoute;
    std::optional<int> mtu;
  };
  std::optional<Tun> tun;
  std::optional<TunnelMode> mode;
  std::optional<FindProcessMode> findProcessMode;
  std::optional<log::LogLevel> logLevel;
};

// why, when given, gets the reason for a value its key cannot take (a port
// out of range); other failures leave it empty.
std::optional<ConfigPatch> DecodeConfigPatch(std::string_view body, std::string* why = nullptr);

}  // namespace krav::hub::route
