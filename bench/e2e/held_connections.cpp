// Connections the core holds: the real KravCore (started by its caller, as
// the app starts it) with MATCH,DIRECT and a loopback upstream that accepts
// and never answers.
//
//   build/bench/e2e/krav_e2e_held memory [connections, default 5000]
//     The resident memory of the core before and with that many idle
//     CONNECT tunnels open, and the figure per connection.
//   build/bench/e2e/krav_e2e_held exhaustion [clients, default 3000]
//     The core runs with RLIMIT_NOFILE 1024 while that many clients connect:
//     its CPU use during the shortage, the accept warnings it logged, and
//     whether it serves a new client once the others left.
//
// KRAV_CORE_UNDER_TEST runs another build of the core (an older one, to
// compare).
#include "caller/caller.hpp"
#include "../loopback_sockets.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/holding_server.hpp"
#include "testing/peer.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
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

long StatusKb(pid_t pid, const char* key) {
  std::string status = testsupport::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find(key);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key));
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
    caller::Options options;
    options.corePath = testsupport::CoreUnderTest();
    options.outputFile = (out / "core.log").string();
    auto started = caller::Caller::Start(options);
    if (!started.ok()) return false;
    caller = std::move(*started);
    boost::json::object init{{"home-dir", home.path().string()}, {"version", 1}, {"key", ""}};
    if (!caller->Call("initVorta", Json(init)).ok()) return false;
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

int Memory(int n) {
  Core core;
  testsupport::HoldingServer up;
  if (!core.Start()) return 1;
  pid_t pid = core.caller->Pid();
  // One tunnel first, so lazily made parts are in the baseline.
  int warm = OpenTunnel(core.mixedPort, up.Port());
  Answered(warm, 5000);
  std::this_thread::sleep_for(500ms);
  long before = StatusKb(pid, "VmRSS:");
  std::vector<int> clients;
  for (int i = 0; i < n; ++i) clients.push_back(OpenTunnel(core.mixedPort, up.Port()));
  int answered = 0;
  for (int fd : clients) answered += fd >= 0 && Answered(fd, 10000);
  WaitFor([&] { return up.Accepted() >= n + 1; }, 30s);
  std::this_thread::sleep_for(1s);  // allocator settling, not a state
  long after = StatusKb(pid, "VmRSS:");
  fmt::print("idle CONNECT tunnels: {} opened, {} answered, {} reached the upstream\n", n, answered, up.Accepted() - 1);
  fmt::print("core RSS: {} kB before, {} kB with them: {:.1f} kB per idle proxied connection\n", before, after,
             static_cast<double>(after - before) / n);
  for (int fd : clients) ::close(fd);
  ::close(warm);
  core.caller->Stop(10s);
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
  if (mode == "memory") return Memory(argc > 2 ? std::atoi(argv[2]) : 5000);
  if (mode == "exhaustion") return Exhaustion(argc > 2 ? std::atoi(argv[2]) : 3000);
  std::fprintf(stderr, "usage: %s memory|exhaustion [count]\n", argv[0]);
  return 2;
}
