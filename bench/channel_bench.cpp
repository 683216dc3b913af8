// The app channel's round trips: requests per second and the p99 reply
// latency of a bare line echo over loopback, of KravCore idle, and of
// KravCore while 3,000 or 5,000 connections are open through its mixed port
// and new connections keep raising "request" events.
//
// KravCore is found through KRAV_CORE or next to this program
// (../core/bridge/KravCore); without it the core cases are skipped.
#include "caller/caller.hpp"
#include "core_path.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOpenConnections = 5000;
constexpr int kRoundTrips = 20000;
constexpr int kLoadedRoundTrips = 5000;

using krav::bench::CorePath;

int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 4096);
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A client socket from a fixed source port below the ephemeral range (it can
// never collide with the core's own outbound ports), connected to port.
int ConnectFrom(uint16_t srcPort, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_port = htons(srcPort);
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, so the source port is free again at once.
void Abort(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Waits for the proxy's answer head to a CONNECT.
bool ReadHead(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(" 200") != std::string::npos;
}

bool OpenTunnel(int fd, uint16_t target) {
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(target) + "\r\n\r\n";
  return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ReadHead(fd);
}

void ReportLatency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

// The baseline: one JSON line to a thread that writes it back.
void BM_BareLineEcho(benchmark::State& state) {
  int server = Listen();
  uint16_t port = PortOf(server);
  std::thread echo([server] {
    int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl = pending.rfind('\n');
      if (nl == std::string::npos) continue;
      ::send(c, pending.data(), nl + 1, MSG_NOSIGNAL);
      pending.erase(0, nl + 1);
    }
    ::close(c);
  });
  int fd = ConnectFrom(0, port);
  std::string line = R"({"id":"c1","method":"getIsInit","data":null})" "\n";
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  char buf[4096];
  for (auto _ : state) {
    auto start = Clock::now();
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < line.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  echo.join();
  ::close(server);
  ReportLatency(state, micros);
}
BENCHMARK(BM_BareLineEcho)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::unique_ptr<krav::caller::Caller> StartCore(benchmark::State& state, const std::string& home) {
  std::string core = CorePath();
  if (core.empty()) {
    state.SkipWithError("KravCore not found (set KRAV_CORE)");
    return nullptr;
  }
  krav::caller::Options options;
  options.corePath = core;
  options.outputFile = home + "/core.log";
  auto started = krav::caller::Caller::Start(options);
  if (!started.ok()) {
    state.SkipWithError(started.error().Message().c_str());
    return nullptr;
  }
  auto c = std::move(*started);
  boost::json::object init{{"home-dir", home}, {"version", 1}, {"key", ""}};
  if (auto r = c->Call("initVorta", boost::json::value(boost::json::serialize(init))); !r)
    std::fprintf(stderr, "initVorta: %s\n", r.error().Message().c_str());
  return c;
}

std::string TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "krav-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "/tmp";
  return tmpl;
}

void RoundTrips(benchmark::State& state, krav::caller::Caller& core) {
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = core.Call("getIsInit", nullptr, std::chrono::seconds(10));
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportLatency(state, micros);
}

void BM_ChannelRoundTripIdle(benchmark::State& state) {
  std::string home = TempHome();
  auto core = StartCore(state, home);
  if (!core) return;
  RoundTrips(state, *core);
  core->Stop();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ChannelRoundTripIdle)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ChannelRoundTripUnderLoad(benchmark::State& state) {
  // An idle relayed connection costs the core its two sockets (splice pipes
  // are held only while bytes move), and this process its two ends; the
  // core inherits the limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlimit wanted{65536, 65536};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // As many as fit below the limit (the counter reports them).
  int openWanted = static_cast<int>(std::min<rlim_t>(state.range(0), (lim.rlim_cur - 2000) / 2));
  std::string home = TempHome();
  auto core = StartCore(state, home);
  if (!core) return;

  // The far end: accepts and holds every connection.
  int target = Listen();
  uint16_t targetPort = PortOf(target);
  std::atomic<bool> stop{false};
  std::vector<int> held;
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{target, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held.push_back(c);
    }
  });

  // The far end of the churn: closes at once, so the core's relay ends too.
  int closer = Listen();
  uint16_t closerPort = PortOf(closer);
  std::thread closing([&] {
    while (!stop) {
      pollfd p{closer, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept4(closer, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });

  int probe = Listen();
  uint16_t mixedPort = PortOf(probe);
  ::close(probe);
  {
    std::ofstream cfg(home + "/config.yaml");
    cfg << "mixed-port: " << mixedPort << "\nallow-lan: false\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n";
  }
  for (const char* method : {"setupConfig", "startListener"}) {
    auto data = std::string_view(method) == "setupConfig" ? boost::json::value("{}") : boost::json::value();
    if (auto r = core->Call(method, std::move(data)); !r) std::fprintf(stderr, "%s: %s\n", method, r.error().Message().c_str());
  }
  // Events are counted, not kept.
  std::atomic<int64_t> requestEvents{0};
  core->SetEventListener([&requestEvents](const krav::caller::Event& e) {
    if (e.type == "request") ++requestEvents;
  });

  std::vector<int> open;
  open.reserve(openWanted);
  auto opening = Clock::now();
  for (int i = 0; i < openWanted; ++i) {
    int fd = ConnectFrom(static_cast<uint16_t>(20000 + i), mixedPort);
    if (fd < 0 || !OpenTunnel(fd, targetPort)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    open.push_back(fd);
  }
  state.counters["open_seconds"] = std::chrono::duration<double>(Clock::now() - opening).count();
  // New connections keep coming while the round trips are measured.
  std::thread churn([&] {
    uint16_t next = 26000;
    while (!stop) {
      int fd = ConnectFrom(next, mixedPort);
      next = next >= 31999 ? 26000 : next + 1;
      if (fd < 0) continue;
      OpenTunnel(fd, closerPort);
      Abort(fd);
    }
  });
  int64_t eventsBefore = requestEvents.load();
  auto started = Clock::now();
  RoundTrips(state, *core);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  state.counters["open_connections"] = static_cast<double>(open.size());
  state.counters["request_events_per_s"] = static_cast<double>(requestEvents.load() - eventsBefore) / seconds;

  stop = true;
  churn.join();
  acceptor.join();
  closing.join();
  ::close(closer);
  for (int fd : open) Abort(fd);
  core->SetEventListener(nullptr);
  core->Stop(std::chrono::seconds(10));
  for (int fd : held) ::close(fd);
  ::close(target);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ChannelRoundTripUnderLoad)
    ->Arg(3000)
    ->Arg(kOpenConnections)
    ->Iterations(kLoadedRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
