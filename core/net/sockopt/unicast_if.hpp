// Sending a socket's traffic out of one interface.
//
// Windows does it per family with IP_UNICAST_IF / IPV6_UNICAST_IF; Linux
// binds the whole socket to the interface (SO_BINDTOIFINDEX, or
// SO_BINDTODEVICE on kernels without it), so there both calls do the same.
// The Winsock numbers stay here for the Windows side of this layer.
#pragma once

#include "common/error.hpp"

#include <cstdint>

namespace krav::net::sockopt {

namespace winsock {
inline constexpr int kIPPROTO_IP = 0;
inline constexpr int kIPPROTO_IPV6 = 41;
inline constexpr int kIPPROTO_TCP = 6;
inline constexpr int kSOL_SOCKET = 0xffff;
inline constexpr int kIP_UNICAST_IF = 31;    // index in network byte order
inline constexpr int kIPV6_UNICAST_IF = 31;  // index in host byte order
inline constexpr int kSO_REUSEADDR = 4;
inline constexpr int kTCP_KEEPIDLE = 3;
inline constexpr int kTCP_KEEPINTVL = 17;
inline constexpr int kTCP_KEEPCNT = 16;
inline constexpr int kWSAENOPROTOOPT = 10042;
}  // namespace winsock

// IPv4 traffic of the socket leaves through the interface with this index.
Error SetUnicastIf4(int fd, uint32_t index);
// IPv6 traffic likewise.
Error SetUnicastIf6(int fd, uint32_t index);

}  // namespace krav::net::sockopt
