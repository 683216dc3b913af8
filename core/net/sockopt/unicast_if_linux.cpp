/*
 * Binds a whole socket to one interface by its index, or by its name where the kernel lacks the
 * index option.
 */
#include "net/sockopt/unicast_if.hpp"

#include "net/socket/socket_core.hpp"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sys/socket.h>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace krav::net::sockopt {

namespace {

Error BindToIndex(int fd, uint32_t index) {
  int value = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return Error();
  // Saved at once, before another call can change errno.
  int err = errno;
  // Only an unknown option leads on to the name; other failures, such as a missing permission, are
  // returned.
  if (err != ENOPROTOOPT) return socket::SysError(err);
  // Kernels before 5.0 know the interface only by name.
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return socket::SysError(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
    return socket::SysError(errno);
  return Error();
}

}  // namespace

Error SetUnicastIf4(int fd, uint32_t index) { return BindToIndex(fd, index); }
Error SetUnicastIf6(int fd, uint32_t index) { return BindToIndex(fd, index); }

}  // namespace krav::net::sockopt
