// The TUN inbound: a virtual adapter that takes the machine's routes and
// feeds what arrives on it into the tunnel, answering hijacked DNS itself.
// With auto-detect-interface it is also the dialer's interface finder, so
// the core's own connections leave through the real default interface.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "component/iface/interface_finder.hpp"
#include "listener/config/tun.hpp"
#include "listener/tun/options.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::listener::tun {

inline constexpr const char* kDefaultTunName = "Yuld";

class Device;
class Stack;
class RouteMonitor;
class ListenerHandler;

// The dialer's finder while a listener with auto-detect-interface runs.
class DialerInterfaceFinder final : public component::iface::InterfaceFinder {
 public:
  DialerInterfaceFinder(std::string tunName, std::shared_ptr<RouteMonitor> monitor)
      : tunName_(std::move(tunName)), monitor_(std::move(monitor)) {}
  // The address's own network's interface, else the default interface;
  // never the adapter, never "": "<invalid>" when nothing fits.
  std::string FindInterfaceName(const IpAddr& destination) override;
  std::string DefaultInterfaceName(const IpAddr& destination) const;

 private:
  std::string tunName_;
  std::shared_ptr<RouteMonitor> monitor_;
};

class Listener {
 public:
  // Parses, creates the adapter, its routes and the stack; a failure
  // closes what was made.
  static Result<std::shared_ptr<Listener>> New(config::Tun options, TunnelPtr tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& Address() const { return addrStr_; }
  const config::Tun& Config() const { return options_; }
  const std::shared_ptr<ListenerHandler>& Handler() const { return handler_; }
  // The stack's UDP flows still open (tests).
  size_t UdpFlows() const;
  // Re-installs the dialer's finder when it was taken away.
  void OnReload();
  Error Close();

 private:
  Listener() = default;
  bool closed_ = false;
  config::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tunName_;
  std::string addrStr_;
  std::unique_ptr<Device> tunIf_;
  std::shared_ptr<Stack> tunStack_;
  std::shared_ptr<RouteMonitor> defaultInterfaceMonitor_;
  std::shared_ptr<DialerInterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::tun
