/*
 * Sets SO_REUSEADDR on a bare descriptor, through raw access or on a packet connection; the last
 * two end in the descriptor call.
 */
#include "net/sockopt/reuseaddr.hpp"

#include "net/socket/socket_core.hpp"
#include "net/socket/udp_conn.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace krav::net::sockopt {

Error RawConnReuseaddr(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return socket::SysError(errno);
  return Error();
}

Error RawConnReuseaddr(const RawConn& conn) {
  Error inner;
  // inner stays empty when conn fails without running the callback, and the access error is
  // returned instead.
  Error access = conn([&inner](int fd) { inner = RawConnReuseaddr(fd); });
  return inner ? inner : access;
}

Error UDPReuseaddr(DatagramConn& conn) {
  auto* udp = dynamic_cast<socket::UdpConn*>(&conn);
  if (udp == nullptr) return Error();
  // SyscallConn fails once the socket is closed.
  auto raw = udp->SyscallConn();
  if (!raw.ok()) return raw.error();
  int fd = udp->NativeHandle();
  if (fd < 0) return ErrClosed();
  return RawConnReuseaddr(fd);
}

}  // namespace krav::net::sockopt
