// Connections the core holds: the real KravCore (started by its caller, as
// the app starts it) with MATCH,DIRECT, and a loopback upstream that accepts
// and never answers.
//
//   build/bench/e2e/krav_e2e_held memory [connections, default 10000]
//     n idle SOCKS5 connections through the core's mixed port, all open at
//     once, and the same through microsocks, the anchor: the growth of each
//     proxy process's resident memory per held connection, the core's
//     ratio to microsocks, and apart the kernel's TCP buffer memory, which
//     is no process's.
//   build/bench/e2e/krav_e2e_held exhaustion [clients, default 3000]
//     The core runs with RLIMIT_NOFILE 1024 while that many clients connect:
//     its CPU use during the shortage, the accept warnings it logged, and
//     whether it serves a new client once the others left.
//
// The proxy, the holding upstream and the clients are three processes, so
// each stays within the descriptor limit (a proxy needs two descriptors per
// connection; n is capped to what the limit allows). KRAV_CORE_UNDER_TEST
// runs another build of the core (an older one, to compare).
#include "e2e.hpp"

#include "caller/caller.hpp"
#include "../core_start.hpp"
#include "../loopback_sockets.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/holding_server.hpp"
#include "testing/peer.hpp"
#include "testing/proxy_peers.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace krav;
using namespace std::chrono_literals;

int Dial(uint16_t port) {
  try {
    return bench::Dial(port);
  } catch (const std::exception&) {
    return -1;
  }
}

// User and system time of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = testsupport::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

boost::json::value Json(const boost::json::value& v) { return boost::json::value(boost::json::serialize(v)); }

struct Core {
  testsupport::TempDir home{"krav-held-home"};
  testsupport::TempDir out{"krav-held-out"};
  std::unique_ptr<caller::Caller> caller;
  uint16_t mixedPort = 0;

  bool Start() {
    caller = bench::StartInitialisedCore(testsupport::CoreUnderTest(), home.path().string(),
                                         (out / "core.log").string());
    if (!caller) return false;
    mixedPort = testsupport::FreeLoopbackPort();
    testsupport::WriteFile(home / "config.yaml", "mixed-port: " + std::to_string(mixedPort) +
                                                     "\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n");
    auto applied = caller->Call("setupConfig", Json(boost::json::object{}));
    auto listening = caller->Call("startListener");
    return applied.ok() && listening.ok();
  }
  int Warnings(std::string_view needle) {
    std::string log = testsupport::ReadFile(out / "core.log");
    int n = 0;
    for (size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Opens a CONNECT tunnel through the mixed port; -1 when it was not answered.
int OpenTunnel(uint16_t mixedPort, uint16_t to) {
  int fd = Dial(mixedPort);
  if (fd < 0) return -1;
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(to) + " HTTP/1.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

bool Answered(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  char buf[64];
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

template <class F>
bool WaitFor(F&& f, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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
// or -1.
int Socks5Open(uint16_t proxy, uint16_t port) {
  int fd = Dial(proxy);
  if (fd < 0) return -1;
  if (!e2e::Socks5Connect(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  size_t opened = 0;
  int failed = 0;
  long rssBefore = 0, rssAfter = 0;
  long kernelKiB = 0;
  double PerConnection() const {
    return opened > 0 ? static_cast<double>(rssAfter - rssBefore) / static_cast<double>(opened) : 0.0;
  }
};

// n SOCKS5 connections through the proxy process pid, held at once.
Held HoldThrough(pid_t pid, uint16_t proxy, uint16_t upstream, long n) {
  auto settle = [] { std::this_thread::sleep_for(2s); };  // allocator settling, not a state
  // Warm-up: pools, arenas and first-use tables are not per connection.
  {
    std::vector<int> warm;
    for (int i = 0; i < 200; ++i)
      if (int fd = Socks5Open(proxy, upstream); fd >= 0) warm.push_back(fd);
    for (int fd : warm) ::close(fd);
  }
  settle();
  Held h;
  h.rssBefore = bench::ProcStatusKiB(pid, "VmRSS");
  const long kernelBefore = TcpBufferKiB();
  std::vector<int> open;
  open.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    int fd = Socks5Open(proxy, upstream);
    if (fd >= 0) open.push_back(fd); else ++h.failed;
  }
  settle();
  h.rssAfter = bench::ProcStatusKiB(pid, "VmRSS");
  h.kernelKiB = TcpBufferKiB() - kernelBefore;
  h.opened = open.size();
  for (int fd : open) ::close(fd);
  return h;
}

int Memory(long wanted) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // inherited by the proxies this starts
  const long cap = (static_cast<long>(lim.rlim_cur) - 64) / 2;
  const long n = std::min(wanted, cap);
  if (n < wanted) fmt::print("descriptor limit {}: {} connections instead of {}\n", lim.rlim_cur, n, wanted);

  // The holding upstream: accepts and keeps every connection until killed.
  uint16_t holdPort = 0;
  int lfd = bench::Listen(holdPort, 4096);
  pid_t holder = ::fork();
  if (holder == 0) {
    std::vector<int> held;
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held.push_back(c);
    }
  }
  ::close(lfd);
  auto endHolder = [holder] {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  };

  Core core;
  if (!core.Start()) {
    std::fprintf(stderr, "the core did not start\n");
    endHolder();
    return 1;
  }
  Held ours = HoldThrough(core.caller->Pid(), core.mixedPort, holdPort, n);
  core.caller->Stop(10s);

  std::optional<Held> anchor;
  testsupport::ProxyPeer micro;
  if (testsupport::HaveProgram(testsupport::kMicrosocks) && micro.RunMicrosocks())
    anchor = HoldThrough(micro.process.Pid(), micro.port, holdPort, n);
  endHolder();

  fmt::print("{} idle SOCKS5 connections held at once, each to a silent loopback upstream\n", n);
  fmt::print("{:<12} {:>8} {:>7} {:>12} {:>12} {:>14} {:>16}\n", "proxy", "opened", "failed", "RSS before",
             "RSS after", "KiB per conn", "kernel KiB/conn");
  auto row = [](const char* name, const Held& h) {
    fmt::print("{:<12} {:>8} {:>7} {:>9} KiB {:>9} KiB {:>14.2f} {:>16.2f}\n", name, h.opened, h.failed, h.rssBefore,
               h.rssAfter, h.PerConnection(),
               h.opened > 0 ? static_cast<double>(h.kernelKiB) / static_cast<double>(h.opened) : 0.0);
  };
  row("KravCore", ours);
  if (anchor) {
    row("microsocks", *anchor);
    if (anchor->PerConnection() > 0)
      fmt::print("KravCore per held connection: {:.2f} x microsocks\n", ours.PerConnection() / anchor->PerConnection());
  } else {
    fmt::print("microsocks (the anchor) is not installed: apt-get install microsocks\n");
  }
  return 0;
}

int Exhaustion(int n) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 1024;
  Core core;
  testsupport::HoldingServer up;
  ::setrlimit(RLIMIT_NOFILE, &low);  // inherited by the core it starts
  bool started = core.Start();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (!started) return 1;
  pid_t pid = core.caller->Pid();
  std::vector<int> clients;
  for (int i = 0; i < n; ++i) clients.push_back(OpenTunnel(core.mixedPort, up.Port()));
  WaitFor([&] { return core.Warnings("accept failed") > 0; }, 20s);
  double cpu0 = CpuSeconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);  // the measured window
  double cpu = CpuSeconds(pid) - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{} clients against RLIMIT_NOFILE 1024: {} reached the upstream\n", n, up.Accepted());
  fmt::print("core CPU while short of descriptors: {:.0f}% of one core\n", 100 * cpu / wall);
  fmt::print("accept warnings logged: {}\n", core.Warnings("accept failed"));
  // The clients leave with a reset. (Leaving with a FIN, each tunnel to
  // the silent upstream stays for its half-close time, 30 s, and so does
  // every client of the backlog that gets its tunnel after them.)
  for (int fd : clients) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  auto left = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - left < 60s) {
    int fresh = OpenTunnel(core.mixedPort, up.Port());
    served = fresh >= 0 && Answered(fresh, 2000);
    if (fresh >= 0) ::close(fresh);
  }
  double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
  if (served) fmt::print("a new client after the others left: served {:.1f} s later\n", after);
  else fmt::print("a new client after the others left: NOT served within 60 s\n");
  if (std::getenv("E2E_VERBOSE")) {
    std::string log = testsupport::ReadFile(core.out / "core.log");
    fmt::print("core log (end):\n{}\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
  }
  core.caller->Stop(10s);
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "memory";
  if (mode == "memory") return Memory(argc > 2 ? std::atol(argv[2]) : 10000);
  if (mode == "exhaustion") return Exhaustion(argc > 2 ? std::atoi(argv[2]) : 3000);
  std::fprintf(stderr, "usage: %s memory|exhaustion [count]\n", argv[0]);
  return 2;
}
