// Binding dialed and packet sockets to a named network interface.
//
// The normal way adds a control step that binds the raw socket to the
// interface's index before it connects or binds. The fallback way (the
// DHCP client's) binds the socket to one of the interface's own addresses
// instead. Both look the interface up in the interface cache; an unknown
// name fails with "interface not found".
//
// Destinations that are not global unicast (loopback, link-local,
// multicast …) are never bound, so local peers stay reachable whatever
// interface is set.
#pragma once

#include "common/error.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "net/sockopt/socket_config.hpp"

#include <cstdint>
#include <string>

namespace krav::component::dialer {

// Binds the dial's socket to the interface (destination: the IP dialed).
Error bindIfaceToDialer(const std::string& ifaceName, net::sockopt::DialerConfig& dialer,
                        const std::string& network, const IpAddr& destination);

// Binds the listen configuration's sockets to the interface; gives the
// local address text back unchanged. rAddrPort is the peer the socket will
// talk to.
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName,
                                            net::sockopt::ListenConfig& lc,
                                            const std::string& network, const std::string& address,
                                            const AddrPort& rAddrPort);

// Sets the dial's local address to the interface's address of the
// destination's family (the port of a local address already set is kept).
Error fallbackBindIfaceToDialer(const std::string& ifaceName, net::sockopt::DialerConfig& dialer,
                                const std::string& network, const IpAddr& destination);

// The "ip:port" to listen on instead of address: the interface's address
// with address's port.
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName,
                                                    net::sockopt::ListenConfig& lc,
                                                    const std::string& network,
                                                    const std::string& address,
                                                    const AddrPort& rAddrPort);

// The interface's address for the network's family towards destination
// (unset: none), as a TcpAddr or UdpAddr with port; "addr not found" when
// there is none or the network is neither TCP nor UDP.
Result<AddrPtr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                             const IpAddr& destination, uint16_t port);

// Sends the socket's IPv4 (bind4) or IPv6 (bind6) traffic out of the
// interface with this index; errors read "bind4: …" / "bind6: …".
Error bind4(int fd, int64_t ifaceIdx);
Error bind6(int fd, int64_t ifaceIdx);

// Appends a step to the configuration's chain: the earlier step runs first
// and its failure fails the socket without running the new one.
void addControlToDialer(net::sockopt::DialerConfig& d, net::sockopt::Control control);
void addControlToListenConfig(net::sockopt::ListenConfig& lc, net::sockopt::Control control);

}  // namespace krav::component::dialer
