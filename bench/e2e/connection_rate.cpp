// New connections per second, each carrying one small GET to a loopback
// nginx: directly, through the mixed port of this core (SOCKS5 and HTTP
// proxy GET, tunnel in direct mode), and through microsocks, dante (SOCKS5)
// and tinyproxy (HTTP), all in one run, at one and at 50 connections at a
// time. Prints each path's rate, its failures, and the core's ratio to the
// best reference proxy of the same kind. Beside them runs a bench-only
// one-thread epoll SOCKS5 relay (krav_e2e_epoll_socks5), the floor of an
// event-loop design; for it, microsocks and the core (its lanes) the CPU
// each spent per connection is printed, user + system µs.
//
//   build/bench/e2e/krav_e2e_connections [connections at 50, default 20000] [at 1, default 3000]
//
// Each path's connections are taken in rounds, in turn with the other
// paths, and its rate is the median of its rounds' (E2E_ROUNDS, default 5).
//
// Dante runs only as root (its configuration switches users).
#include "e2e.hpp"

#include "common/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::e2e;

enum class Kind { Direct, Socks5, HttpGet };

struct Path {
  std::string name;
  Kind kind;
  uint16_t port;  // the proxy's, or nginx's for Direct
  // Whose CPU time the path costs: 0 for the core's lanes in this process,
  // a peer's process, or -1 when not counted (direct; forking peers, whose
  // children are not reaped while they run).
  pid_t cpuOf = -1;
};

// User and system CPU seconds of a process (its exited threads included),
// or of this process's lanes when pid is 0.
std::pair<double, double> CpuSeconds(pid_t pid) {
  const double tick = double(::sysconf(_SC_CLK_TCK));
  auto read = [tick](const std::string& stat, double& user, double& sys) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line)) return;
    // The fields after the command's closing parenthesis: utime is the 12th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    unsigned long u = 0, st = 0;
    rest >> u >> st;
    user += u / tick;
    sys += st / tick;
  };
  double user = 0, sys = 0;
  if (pid > 0) {
    read("/proc/" + std::to_string(pid) + "/stat", user, sys);
    return {user, sys};
  }
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("krav-lane")) read((task.path() / "stat").string(), user, sys);
  }
  return {user, sys};
}

constexpr std::string_view kBody = "hello\n";

// A connection that stalls counts as failed instead of stopping the run:
// the sockets time out (testsupport::kWait).
int ConnectLoopback(uint16_t port) {
  try {
    return ConnectLoopbackFd(port);
  } catch (const std::exception&) {
    return -1;
  }
}

// Reads the response up to the end of the stream; true for a 200 answer
// that ends with the file.
bool ReadResponse(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.compare(0, 12, "HTTP/1.1 200") == 0 || got.compare(0, 12, "HTTP/1.0 200") == 0
             ? got.size() >= kBody.size() && got.compare(got.size() - kBody.size(), kBody.size(), kBody) == 0
             : false;
}

// One connection, one HTTP/1.0 GET of the small file, read to the end.
bool OneRequest(const Path& path, uint16_t nginxPort) {
  int fd = ConnectLoopback(path.port);
  if (fd < 0) return false;
  const std::string target = "127.0.0.1:" + std::to_string(nginxPort);
  bool ok = false;
  switch (path.kind) {
    case Kind::Direct:
      ok = SendAllFd(fd, "GET /small HTTP/1.0\r\nHost: " + target + "\r\n\r\n");
      break;
    case Kind::Socks5:
      ok = Socks5Connect(fd, nginxPort) && SendAllFd(fd, "GET /small HTTP/1.0\r\nHost: " + target + "\r\n\r\n");
      break;
    case Kind::HttpGet:
      ok = SendAllFd(fd, "GET http://" + target + "/small HTTP/1.0\r\nHost: " + target + "\r\n\r\n");
      break;
  }
  ok = ok && ReadResponse(fd);
  ::close(fd);
  return ok;
}

struct Outcome {
  double rate = 0;  // completed requests per second
  int failed = 0;
  // CPU seconds per connection of the path's proxy (counted paths only).
  double userPer = 0, sysPer = 0;
};

// total requests, concurrency at a time; a run stops early after 60 s.
Outcome Measure(const Path& path, uint16_t nginxPort, int total, int concurrency) {
  std::atomic<int> next{0}, done{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(60);
  std::vector<std::thread> clients;
  for (int i = 0; i < concurrency; ++i)
    clients.emplace_back([&] {
      while (next.fetch_add(1) < total && std::chrono::steady_clock::now() < limit)
        (OneRequest(path, nginxPort) ? done : failed).fetch_add(1);
    });
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {done.load() / seconds, failed.load()};
}

// Every path in turn, rounds times, each round a share of total: a drift
// of the machine's load touches all paths alike. A path's rate is the
// median of its rounds' rates; its failures are summed.
std::vector<Outcome> MeasureInRounds(const std::vector<Path>& paths, uint16_t nginxPort, int total, int concurrency,
                                     int rounds) {
  std::vector<std::vector<double>> rates(paths.size());
  std::vector<Outcome> got(paths.size());
  std::vector<int> connections(paths.size(), 0);
  const int share = std::max(concurrency, total / rounds);
  for (int round = 0; round < rounds; ++round)
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto before = paths[i].cpuOf >= 0 ? CpuSeconds(paths[i].cpuOf) : std::pair<double, double>{};
      Outcome o = Measure(paths[i], nginxPort, share, concurrency);
      if (paths[i].cpuOf >= 0) {
        const auto after = CpuSeconds(paths[i].cpuOf);
        got[i].userPer += after.first - before.first;
        got[i].sysPer += after.second - before.second;
      }
      connections[i] += share;
      rates[i].push_back(o.rate);
      got[i].failed += o.failed;
    }
  for (size_t i = 0; i < paths.size(); ++i) {
    std::sort(rates[i].begin(), rates[i].end());
    got[i].rate = rates[i][rates[i].size() / 2];
    got[i].userPer /= connections[i];
    got[i].sysPer /= connections[i];
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  const int many = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int few = argc > 2 ? std::atoi(argv[2]) : 3000;
  // E2E_ROUNDS=n splits each path's connections into n rounds taken in
  // turn with the other paths (default 5; 1 runs each path in one go).
  const char* roundsEnv = std::getenv("E2E_ROUNDS");
  const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 5);
  for (const char* p : {"/usr/sbin/nginx"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir("krav-e2e");
  std::filesystem::create_directories(dir / "www");
  WriteFile(dir / "www" / "small", kBody);
  Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  // E2E_THREADS=n runs the core's io_context on n threads.
  if (const char* threads = std::getenv("E2E_THREADS")) runtime::Start(static_cast<unsigned>(std::atoi(threads)));
  auto mixed = StartCoreMixedPort();
  if (!mixed) return 1;
  const uint16_t corePort = PortOf(mixed->Address());

  std::vector<Path> paths = {
      {"direct", Kind::Direct, nginx.port},
      {"core SOCKS5", Kind::Socks5, corePort, 0},
      {"core HTTP GET", Kind::HttpGet, corePort, 0},
  };
  ProxyPeer micro, dante, tiny;
  if (HaveProgram(kMicrosocks) && micro.RunMicrosocks())
    paths.push_back({"microsocks", Kind::Socks5, micro.port, micro.process.Pid()});
  // The floor of an event-loop design: a bench-only one-thread epoll relay.
  // It is no reference proxy, so no ratio takes it as the best peer.
  testsupport::PeerProcess floorRelay;
  const uint16_t floorPort = testsupport::FreeLoopbackPort();
  if (floorRelay.Start({KRAV_EPOLL_SOCKS5_PATH, std::to_string(floorPort)}) && floorRelay.WaitForPort(floorPort))
    paths.push_back({"epoll floor", Kind::Socks5, floorPort, floorRelay.Pid()});
  if (HaveProgram(kDanted) && ::geteuid() == 0 && dante.RunDante("none", "connect"))
    paths.push_back({"dante", Kind::Socks5, dante.port});
  if (HaveProgram(kTinyproxy) && RunQuietTinyproxy(tiny)) paths.push_back({"tinyproxy", Kind::HttpGet, tiny.port});

  // E2E_SERVE=1 only prints the ports and serves until stdin ends, for
  // profiling with clients of one's own.
  if (std::getenv("E2E_SERVE")) {
    for (const auto& path : paths) std::printf("%s %u\n", path.name.c_str(), path.port);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  // E2E_ONLY=name,name... keeps those paths, for profiling.
  if (const char* only = std::getenv("E2E_ONLY")) {
    const std::string keep = std::string(",") + only + ",";
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [&keep](const Path& p) { return keep.find("," + p.name + ",") == std::string::npos; }),
                paths.end());
  }
  std::printf("new connection + GET of %zu bytes from nginx on loopback, HTTP/1.0\n", kBody.size());
  for (int concurrency : {1, 50}) {
    const int total = concurrency == 1 ? few : many;
    std::printf("\nconcurrency %d, %d connections in %d rounds (median)\n%-16s %10s %8s %14s %12s %s\n", concurrency, total, rounds, "path",
                "conn/s", "failed", "× microsocks", "× best peer",
                concurrency == 1 ? "  added µs (× microsocks's added)  proxy CPU µs/conn (user+sys)"
                                 : "  proxy CPU µs/conn (user+sys)");
    std::vector<Outcome> got = MeasureInRounds(paths, nginx.port, total, concurrency, rounds);
    // The references: every path after the core's two.
    double microRate = 0, bestPeer = 0, directRate = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].name == "direct") directRate = got[i].rate;
      if (paths[i].name == "direct" || paths[i].name.starts_with("core") || paths[i].name == "epoll floor") continue;
      if (paths[i].name == "microsocks") microRate = got[i].rate;
      bestPeer = std::max(bestPeer, got[i].rate);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string ratios;
      const bool core = paths[i].name.starts_with("core") || paths[i].name == "epoll floor";
      if (core && microRate > 0) ratios += fmt::format("{:14.2f}", got[i].rate / microRate);
      if (core && bestPeer > 0) ratios += fmt::format(" {:12.2f}", got[i].rate / bestPeer);
      // One at a time, the time a path adds to each connection over direct
      // (1/rate - 1/direct), and the core's as a share of microsocks's.
      if (concurrency == 1 && directRate > 0 && got[i].rate > 0 && paths[i].name != "direct") {
        const double added = 1e6 / got[i].rate - 1e6 / directRate;
        ratios += fmt::format("  {:8.0f}", added);
        if (core && microRate > 0) ratios += fmt::format(" ({:.2f})", added / (1e6 / microRate - 1e6 / directRate));
      }
      // What the proxy's process (the core: its lanes) spent per connection.
      if (paths[i].cpuOf >= 0)
        ratios += fmt::format("  cpu {:.0f}+{:.0f}", got[i].userPer * 1e6, got[i].sysPer * 1e6);
      std::printf("%-16s %10.0f %8d %s\n", paths[i].name.c_str(), got[i].rate, got[i].failed, ratios.c_str());
    }
  }
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
