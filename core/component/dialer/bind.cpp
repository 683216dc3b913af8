/*
 * Ties sockets to one network interface, either through a step that runs on the raw descriptor or
 * by choosing a local address of the interface. The bindIface functions resolve the name at once,
 * keep only the index, and append bindControl's step to the configuration, so the real binding
 * happens when a socket is opened. The fallback functions add no step: they go through
 * LookupLocalAddrFromIfaceName and change the local address instead. Steps added to one
 * configuration run in the order they were added.
 */
#include "component/dialer/bind.hpp"

#include "component/iface/iface.hpp"
#include "net/sockopt/unicast_if.hpp"

#include <optional>
#include <utility>

namespace krav::component::dialer {

namespace {

// The IP of an "ip:port" text, or nullopt when the text is not one.
std::optional<IpAddr> ParseIpPort(const std::string& address) {
  // Text such as ":0" ends up as nullopt, which bindControl treats as "no known local-only
  // address" and therefore binds.
  auto hp = SplitHostPort(address);
  if (!hp.ok() || !ParsePort(hp->second)) return std::nullopt;
  auto ip = IpAddr::Parse(hp->first);
  if (!ip.ok()) return std::nullopt;
  return *ip;
}

// Binds the raw socket to the interface unless the address it connects to
// (or listens on) is local-only.
//
// A listen on the unspecified address ("0.0.0.0:0", "[::]:0") is bound
// like one on ":0": the unspecified address is no local-only peer, and
// skipping it would let the socket leave through any interface.
net::sockopt::Control bindControl(int64_t ifaceIdx, AddrPort remote, bool listen) {
  // The lambda owns its copies because it runs later, when the socket exists, and may run for
  // several sockets of one configuration.
  return [ifaceIdx, remote = std::move(remote), listen](const std::string& network,
                                                        const std::string& address, int fd) -> Error {
    std::optional<IpAddr> ip = ParseIpPort(address);
    if (ip && !iface::IsGlobalUnicast(*ip) && !(listen && ip->Unmap().IsUnspecified())) return Error();

    // Both families are tried on every socket, since an IPv6 socket may also carry IPv4 traffic.
    // Which failure counts is decided below from the network name, so a bind4 error on a "tcp6"
    // socket is ignored.
    Error err6 = bind6(fd, ifaceIdx);
    Error err4 = bind4(fd, ifaceIdx);
    if (network == "ip6" || network == "tcp6") return err6;
    if (network == "ip4" || network == "tcp4" || network == "udp4") return err4;
    if (network == "udp6") {
      // A dual-stack socket towards an IPv4 peer needs only the IPv4 binding.
      if (!ip && err6 && remote.addr.Unmap().Is4()) {
        if (!err4) return Error();
        return wrapf(err6, "{} ({})", err6, err4.Message());
      }
      return err6;
    }
    return Error();
  };
}

}  // namespace

Error bind4(int fd, int64_t ifaceIdx) {
  if (Error e = net::sockopt::SetUnicastIf4(fd, static_cast<uint32_t>(ifaceIdx))) return wrapf(e, "bind4: {}", e);
  return Error();
}

Error bind6(int fd, int64_t ifaceIdx) {
  if (Error e = net::sockopt::SetUnicastIf6(fd, static_cast<uint32_t>(ifaceIdx))) return wrapf(e, "bind6: {}", e);
  return Error();
}

void addControlToDialer(net::sockopt::DialerConfig& d, net::sockopt::Control control) {
  // ControlContext takes precedence over Control, so the old Control is folded into the new chain
  // only when no ControlContext was set. On a second call the first chain is already "before", and
  // the Control still stored in d is skipped, so it runs once and not twice.
  auto before = d.ControlContext;
  auto plain = d.Control;
  d.ControlContext = [before = std::move(before), plain = std::move(plain), control = std::move(control)](
                         const ContextPtr& ctx, const std::string& network, const std::string& address,
                         int fd) -> Error {
    if (before) {
      if (Error e = before(ctx, network, address, fd)) return e;
    } else if (plain) {
      if (Error e = plain(network, address, fd)) return e;
    }
    return control(network, address, fd);
  };
}

void addControlToListenConfig(net::sockopt::ListenConfig& lc, net::sockopt::Control control) {
  auto before = lc.Control;
  lc.Control = [before = std::move(before), control = std::move(control)](
                   const std::string& network, const std::string& address, int fd) -> Error {
    if (before) {
      if (Error e = before(network, address, fd)) return e;
    }
    return control(network, address, fd);
  };
}

Error bindIfaceToDialer(const std::string& ifaceName, net::sockopt::DialerConfig& dialer,
                        const std::string& network, const IpAddr& destination) {
  auto ifaceObj = iface::ResolveInterface(ifaceName);
  if (!ifaceObj.ok()) return ifaceObj.error();
  // The port is 0 because bindControl looks only at the remote's address family.
  addControlToDialer(dialer, bindControl((*ifaceObj)->Index, AddrPort{destination, 0}, false));
  return Error();
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName,
                                            net::sockopt::ListenConfig& lc,
                                            const std::string& network, const std::string& address,
                                            const AddrPort& rAddrPort) {
  auto ifaceObj = iface::ResolveInterface(ifaceName);
  if (!ifaceObj.ok()) return ifaceObj.error();
  addControlToListenConfig(lc, bindControl((*ifaceObj)->Index, rAddrPort, true));
  return address;
}

Result<AddrPtr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                             const IpAddr& destination, uint16_t port) {
  auto ifaceObj = iface::ResolveInterface(ifaceName);
  if (!ifaceObj.ok()) return ifaceObj.error();
  IpAddr dst = destination.Unmap();

  // A family suffix in the network decides; otherwise the destination does, and an unset
  // destination means IPv4. So "udp" towards 2001:db8::1 picks IPv6, while "udp" with no
  // destination picks IPv4.
  bool v4;
  if (network == "udp4" || network == "tcp4")
    v4 = true;
  else if (network == "udp6" || network == "tcp6")
    v4 = false;
  else
    v4 = !(dst.IsValid() && !dst.Is4());

  // A failed pick ends the lookup; there is no retry with the other family.
  auto picked = v4 ? (*ifaceObj)->PickIPv4Addr(dst) : (*ifaceObj)->PickIPv6Addr(dst);
  if (!picked.ok()) return picked.error();
  IpAddr ip = picked->Addr();
  // A link-local address can only be bound with its interface.
  if (ip.Is6() && iface::IsLinkLocalUnicast(ip)) ip = ip.WithZone(ifaceName);

  if (network.starts_with("tcp")) return AddrPtr(std::make_shared<TcpAddr>(ip, port));
  if (network.starts_with("udp")) return AddrPtr(std::make_shared<UdpAddr>(ip, port));
  return iface::ErrAddrNotFound();
}

Error fallbackBindIfaceToDialer(const std::string& ifaceName, net::sockopt::DialerConfig& dialer,
                                const std::string& network, const IpAddr& destination) {
  // Returning early leaves LocalAddr as it was, so a loopback or link-local peer is dialed without
  // a forced source address.
  if (!iface::IsGlobalUnicast(destination)) return Error();
  // Port 0 lets the system choose the source port.
  uint16_t port = dialer.LocalAddr ? dialer.LocalAddr->port : 0;
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local.ok()) return local.error();
  dialer.LocalAddr = (*local)->GetAddrPort();
  return Error();
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName,
                                                    net::sockopt::ListenConfig& lc,
                                                    const std::string& network,
                                                    const std::string& address,
                                                    const AddrPort& rAddrPort) {
  // An address that does not split, such as an empty one, keeps port 0, while ":5353" gives 5353.
  // A port that does not parse is an error, reported before the interface is looked up.
  std::string portText = "0";
  if (auto hp = SplitHostPort(address); hp.ok()) portText = hp->second;
  auto port = ParsePort(portText);
  if (!port) return errorf("invalid port \"{}\"", portText);
  // No destination is passed, so the network name alone picks the family. The result lies wholly
  // in the returned text, and lc stays unchanged.
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, IpAddr(), *port);
  if (!local.ok()) return local.error();
  return (*local)->String();
}

}  // namespace krav::component::dialer
