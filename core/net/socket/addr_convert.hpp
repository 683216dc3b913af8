// Conversions between Asio endpoints, system socket addresses and the core's
// IpAddr / AddrPort / TcpAddr / UdpAddr.
//
// IPv6 zones travel as text in IpAddr and as a scope index on the wire: a
// decimal zone is the index itself, an interface name is looked up, and an
// index read from the wire becomes its decimal text (0 gives no zone).
#pragma once

#include "common/netip.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>

#include <sys/socket.h>

namespace krav::net::socket {

IpAddr FromAsio(const boost::asio::ip::address& a);
// The unset IpAddr gives the unspecified IPv4 address.
boost::asio::ip::address ToAsio(const IpAddr& ip);

AddrPort FromEndpoint(const boost::asio::ip::tcp::endpoint& ep);
AddrPort FromEndpoint(const boost::asio::ip::udp::endpoint& ep);
boost::asio::ip::tcp::endpoint ToTcpEndpoint(const AddrPort& ap);
boost::asio::ip::udp::endpoint ToUdpEndpoint(const AddrPort& ap);

std::shared_ptr<const TcpAddr> TcpAddrOf(const boost::asio::ip::tcp::endpoint& ep);
std::shared_ptr<const UdpAddr> UdpAddrOf(const boost::asio::ip::udp::endpoint& ep);

// An AF_INET or AF_INET6 address; nullopt for no address (len 0) or another
// family.
std::optional<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);
// Fills out for a socket of the given family: an IPv4 address is mapped for
// an IPv6 socket and a mapped address unmapped for an IPv4 socket. Returns
// the length to pass to the system, or 0 when the address cannot be sent
// from such a socket (no IP, or IPv6 to an IPv4 socket).
socklen_t ToSockaddr(const AddrPort& ap, bool v6_socket, sockaddr_storage& out);

// The zone text of a scope index ("" for 0), and the index of a zone text
// (0 when empty or unknown).
std::string ZoneOf(unsigned long scope_id);
unsigned long ScopeOf(const std::string& zone);

}  // namespace krav::net::socket
