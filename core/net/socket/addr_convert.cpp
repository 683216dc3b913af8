/*
 * Translates addresses between AddrPort, Asio endpoints and raw socket structures. The endpoint
 * conversions go through FromAsio or ToAsio and carry the port as a plain number, while the
 * sockaddr pair copies bytes and swaps the port's byte order itself. Both routes use ZoneOf and
 * ScopeOf for IPv6 zones. Nothing is cached, so a zone given as an interface name is looked up at
 * each conversion.
 */
#include "net/socket/addr_convert.hpp"

#include <charconv>
#include <cstring>

#include <net/if.h>
#include <netinet/in.h>

namespace krav::net::socket {

namespace ip = boost::asio::ip;

std::string ZoneOf(unsigned long scope_id) { return scope_id == 0 ? std::string() : std::to_string(scope_id); }

unsigned long ScopeOf(const std::string& zone) {
  if (zone.empty()) return 0;
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
  // The whole text must be digits: "3" gives 3, but "3a" stops at the "a" and is looked up as an
  // interface name, as is a number too large for v.
  if (ec == std::errc() && p == zone.data() + zone.size()) return v;
  return ::if_nametoindex(zone.c_str());
}

IpAddr FromAsio(const ip::address& a) {
  if (a.is_v4()) return IpAddr::V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  return IpAddr::V6(v6.to_bytes(), ZoneOf(v6.scope_id()));
}

ip::address ToAsio(const IpAddr& addr) {
  if (addr.Is4()) return ip::address_v4(addr.As4());
  if (addr.Is6()) {
    auto bytes = addr.As16();
    return ip::address_v6(bytes, ScopeOf(addr.Zone()));
  }
  return ip::address_v4::any();
}

AddrPort FromEndpoint(const ip::tcp::endpoint& ep) { return {FromAsio(ep.address()), ep.port()}; }
AddrPort FromEndpoint(const ip::udp::endpoint& ep) { return {FromAsio(ep.address()), ep.port()}; }
ip::tcp::endpoint ToTcpEndpoint(const AddrPort& ap) { return {ToAsio(ap.addr), ap.port}; }
ip::udp::endpoint ToUdpEndpoint(const AddrPort& ap) { return {ToAsio(ap.addr), ap.port}; }

std::shared_ptr<const TcpAddr> TcpAddrOf(const ip::tcp::endpoint& ep) {
  return std::make_shared<const TcpAddr>(FromEndpoint(ep));
}
std::shared_ptr<const UdpAddr> UdpAddrOf(const ip::udp::endpoint& ep) {
  return std::make_shared<const UdpAddr>(FromEndpoint(ep));
}

std::optional<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  // The family decides how many bytes must be present, so a truncated address gives nullopt rather
  // than a read past len.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copying into a local structure avoids relying on the alignment of sa.
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return AddrPort{IpAddr::V4(b), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return AddrPort{IpAddr::V6(b, ZoneOf(in6.sin6_scope_id)), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

socklen_t ToSockaddr(const AddrPort& ap, bool v6_socket, sockaddr_storage& out) {
  // Clears out before any check, so it is all zeros when 0 is returned.
  std::memset(&out, 0, sizeof out);
  IpAddr addr = ap.addr;
  if (!addr.IsValid()) return 0;
  if (!v6_socket) {
    addr = addr.Unmap();
    if (!addr.Is4()) return 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(ap.port);
    auto b = addr.As4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(ap.port);
  auto b = addr.As16();  // IPv4 in its mapped form
  std::memcpy(&in6.sin6_addr, b.data(), 16);
  // Tests the original address: a mapped IPv4 one has no zone, so its scope stays 0.
  if (addr.Is6()) in6.sin6_scope_id = static_cast<uint32_t>(ScopeOf(addr.Zone()));
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

}  // namespace krav::net::socket
