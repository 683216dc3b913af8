/*
 * Runs a configured control step on a new descriptor and sets TCP keep-alive through setsockopt.
 * ApplyKeepAlive stops at the first option that fails and returns its error, so the options set
 * before it stay in force.
 */
#include "net/sockopt/socket_config.hpp"

#include "net/socket/socket_core.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace krav::net::sockopt {

namespace {

constexpr std::chrono::seconds kDefaultKeepAlive{15};
constexpr int kDefaultKeepAliveCount = 9;

Error SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return socket::SysError(errno);
  return Error();
}

// Whole seconds, a fraction counting as a full one; 0 is the default.
int Seconds(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::zero()) d = kDefaultKeepAlive;
  // Rounding up keeps a positive fraction from becoming 0: 300 ms gives 1 and 1.2 s gives 2.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s > INT32_MAX ? INT32_MAX : static_cast<int>(s);
}

}  // namespace

Error RunControl(const DialerConfig& config, const ContextPtr& ctx, const std::string& network,
                 const std::string& address, int fd) {
  if (config.ControlContext) return config.ControlContext(ctx, network, address, fd);
  if (config.Control) return config.Control(network, address, fd);
  return Error();
}

Error RunControl(const ListenConfig& config, const std::string& network, const std::string& address,
                 int fd) {
  if (config.Control) return config.Control(network, address, fd);
  return Error();
}

Error ApplyKeepAlive(int fd, std::chrono::nanoseconds keepAlive, const KeepAliveConfig& config) {
  // A copy, so that the single keepAlive duration can be turned into a full configuration below.
  KeepAliveConfig c = config;
  if (!c.Enable) {
    // An explicit off, so accepted sockets do not inherit the listener's.
    if (keepAlive < std::chrono::nanoseconds::zero()) return SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
    // keepAlive is 0 or more here: 30 s sets idle and interval to 30 s, while 0 becomes 15 s for
    // both in Seconds. The count of -1 skips TCP_KEEPCNT.
    c = KeepAliveConfig{true, keepAlive, keepAlive, -1};
  }
  if (Error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
  if (c.Idle >= std::chrono::nanoseconds::zero()) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(c.Idle))) return e;
  }
  if (c.Interval >= std::chrono::nanoseconds::zero()) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(c.Interval))) return e;
  }
  if (c.Count >= 0) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, c.Count == 0 ? kDefaultKeepAliveCount : c.Count))
      return e;
  }
  return Error();
}

}  // namespace krav::net::sockopt
