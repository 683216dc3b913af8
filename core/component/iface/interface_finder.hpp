// The interface finder that the TUN inbound installs for the dialer while
// it detects the outbound interface itself.
#pragma once

#include "common/netip.hpp"

#include <memory>
#include <string>

namespace krav::component::iface {

// A name no interface has: a finder that knows no interface gives it, so a
// dial bound to it fails with "interface not found" instead of looping back
// into the TUN device.
inline constexpr const char* kInvalidInterfaceName = "<invalid>";

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // The interface to bind a socket towards destination to; "" leaves the
  // choice to the system. The TUN inbound's finder gives the system's
  // default interface (never the TUN device), or kInvalidInterfaceName when
  // it knows none, and never "".
  virtual std::string FindInterfaceName(const IpAddr& destination) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

}  // namespace krav::component::iface
