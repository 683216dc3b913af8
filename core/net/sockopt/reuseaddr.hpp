// Address reuse on UDP sockets, so several sockets (the DHCP client beside
// a system one) can share a local port.
#pragma once

#include "common/conn.hpp"
#include "common/error.hpp"

#include <functional>

namespace krav::net::sockopt {

// Access to a socket's descriptor: runs f on it, or fails (for example when
// the socket is already closed) without running it.
using RawConn = std::function<Error(const std::function<void(int fd)>& f)>;

// SO_REUSEADDR = 1 on the descriptor.
Error RawConnReuseaddr(int fd);
// The same through raw access: the option's error when setting it failed,
// else the access error.
Error RawConnReuseaddr(const RawConn& conn);

// Sets address reuse when the packet connection is a system socket (its
// error is returned); any other packet connection is left as it is.
Error UDPReuseaddr(DatagramConn& conn);

}  // namespace krav::net::sockopt
