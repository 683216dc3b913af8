// Memory of idle proxied connections: n SOCKS5 connections through the
// mixed port of a core (tunnel in direct mode) to a loopback server that
// accepts and holds them, all open at once. Prints the growth of the core
// process's resident memory per connection, and apart the kernel's TCP
// buffer memory, which is not part of the process.
//
//   build/bench/e2e/krav_e2e_idle [connections, default 10000]
//
// The core, the holding server and the clients are three processes, so each
// stays within the descriptor limit; the core needs two descriptors per
// connection, so n is capped to what its limit allows.
#include "e2e.hpp"

#include "../loopback_sockets.hpp"


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::e2e;

// A field of /proc/<pid>/status in KiB ("VmRSS").
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// The kernel's TCP buffer memory in KiB (the "mem" pages of sockstat).
long TcpBufferKiB() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w)
      if (w == "mem" && words >> w) return std::stol(w) * (::sysconf(_SC_PAGESIZE) / 1024);
  }
  return -1;
}

// One SOCKS5 CONNECT to 127.0.0.1:port through the proxy; the open socket
// (with a receive time-out) or -1.
int Socks5Open(uint16_t proxy, uint16_t port) {
  int fd = -1;
  try {
    fd = ConnectLoopbackFd(proxy);
  } catch (const std::exception&) {
    return -1;
  }
  if (!Socks5Connect(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const long wanted = argc > 1 ? std::atol(argv[1]) : 10000;
  const long cap = (static_cast<long>(lim.rlim_cur) - 64) / 2;
  const long n = std::min(wanted, cap);
  if (n < wanted) std::printf("descriptor limit %ld: %ld connections instead of %ld\n", static_cast<long>(lim.rlim_cur), n, wanted);

  // The holding server: accepts and keeps every connection until killed.
  uint16_t holdPort = 0;
  int lfd = krav::bench::Listen(holdPort, 4096);
  pid_t holder = ::fork();
  if (holder == 0) {
    std::vector<int> held;
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held.push_back(c);
    }
  }
  ::close(lfd);

  // The core, in a child of its own; it reports its port through a pipe.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  pid_t core = ::fork();
  if (core == 0) {
    ::close(ports[0]);
    auto mixed = StartCoreMixedPort();
    uint16_t port = mixed ? PortOf(mixed->Address()) : 0;
    (void)!::write(ports[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(ports[1]);
  uint16_t corePort = 0;
  if (::read(ports[0], &corePort, sizeof corePort) != sizeof corePort || corePort == 0) {
    std::fprintf(stderr, "the core did not start\n");
    ::kill(holder, SIGKILL);
    ::kill(core, SIGKILL);
    return 1;
  }

  auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
  // Warm-up: pools, arenas and first-use tables are not per connection.
  {
    std::vector<int> warm;
    for (int i = 0; i < 200; ++i)
      if (int fd = Socks5Open(corePort, holdPort); fd >= 0) warm.push_back(fd);
    for (int fd : warm) ::close(fd);
  }
  settle();
  const long rssBefore = StatusKiB(core, "VmRSS");
  const long kernelBefore = TcpBufferKiB();

  std::vector<int> open;
  open.reserve(static_cast<size_t>(n));
  int failed = 0;
  for (long i = 0; i < n; ++i) {
    int fd = Socks5Open(corePort, holdPort);
    if (fd >= 0) open.push_back(fd); else ++failed;
  }
  settle();
  const long rssAfter = StatusKiB(core, "VmRSS");
  const long kernelAfter = TcpBufferKiB();
  const double count = static_cast<double>(open.size());

  std::printf("%zu idle SOCKS5 connections through the core (%d failed)\n", open.size(), failed);
  std::printf("core resident memory: %ld KiB before, %ld KiB after: %.2f KiB per connection\n", rssBefore, rssAfter,
              count > 0 ? static_cast<double>(rssAfter - rssBefore) / count : 0.0);
  std::printf("kernel TCP buffers (all sockets, 4 per connection): %ld KiB more: %.2f KiB per connection\n",
              kernelAfter - kernelBefore, count > 0 ? static_cast<double>(kernelAfter - kernelBefore) / count : 0.0);
  for (int fd : open) ::close(fd);
  ::kill(core, SIGKILL);
  ::kill(holder, SIGKILL);
  ::waitpid(core, nullptr, 0);
  ::waitpid(holder, nullptr, 0);
  return 0;
}
