/*
 * The Linux side of the keep-alive probe: it opens a TCP socket, sets the requested option to 1
 * and tells an unknown option from other failures by errno. One stateless instance, built on first
 * use, serves the process.
 */
#include "component/keepalive/probe.hpp"

#include "net/socket/socket_core.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::component::keepalive {

namespace {

class LinuxProbePlatform final : public ProbePlatform {
 public:
  Result<int> OpenProbeSocket() override {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return net::socket::SysError(errno);
    return fd;
  }

  bool OptionUnsupported(int fd, KeepAliveOption option) override {
    int name = option == KeepAliveOption::Idle       ? TCP_KEEPIDLE
               : option == KeepAliveOption::Interval ? TCP_KEEPINTVL
                                                     : TCP_KEEPCNT;
    int one = 1;
    // The order of the operands matters: a successful setsockopt leaves errno alone, so an
    // ENOPROTOOPT from an earlier call must not be looked at then.
    return ::setsockopt(fd, IPPROTO_TCP, name, &one, sizeof one) != 0 && errno == ENOPROTOOPT;
  }

  void CloseProbeSocket(int fd) override { ::close(fd); }

  // Linux has had all three options since 2.4.
  Capabilities ByVersion() override { return Capabilities{true, true, true}; }
};

}  // namespace

ProbePlatform& SystemProbePlatform() {
  static LinuxProbePlatform platform;
  return platform;
}

}  // namespace krav::component::keepalive
