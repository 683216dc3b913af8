// The app channel's round trips: requests per second and the p99 reply
// latency of a bare line echo over loopback, of KravCore idle, and of
// KravCore while 3,000 or 5,000 connections are open through its mixed port
// and new connections keep raising "request" events.
//
// KravCore is found through KRAV_CORE or next to this program
// (../core/bridge/KravCore); without it the core cases are skipped.
#include "caller/caller.hpp"
#include "channel_load.hpp"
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

using namespace krav::bench;
using Clock = std::chrono::steady_clock;

// Measures one request and its reply at a time, timing each with a steady clock and reporting the
// median and p99 of the samples. The echo case sets the floor for a loopback line; the core cases
// start a core with its own home directory, send it getIsInit over and over, then stop it and
// remove the directory. The loaded case adds a configuration, a listener and a ChannelLoad around
// the same loop, so its figures compare directly with the idle ones.
constexpr int kOpenConnections = 5000;
constexpr int kRoundTrips = 20000;
constexpr int kLoadedRoundTrips = 5000;

using krav::bench::CorePath;

// Sorts the caller's samples in place and reads the percentiles by index: 20,000 samples give p50
// at index 10,000 and p99 at 19,800. With no samples it sets nothing, which also keeps the
// indexing within bounds.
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
      // TCP keeps no message boundaries, so only the text up to the last newline goes back and a
      // partial line waits in pending for the next read.
      size_t nl = pending.rfind('\n');
      if (nl == std::string::npos) continue;
      ::send(c, pending.data(), nl + 1, MSG_NOSIGNAL);
      pending.erase(0, nl + 1);
    }
    ::close(c);
  });
  // Source port 0 lets the kernel choose a free one.
  int fd = ConnectFrom(0, port);
  std::string line = R"({"id":"c1","method":"getIsInit","data":null})" "\n";
  std::vector<double> micros;
  // Room for every sample up front, so that no reallocation lands inside the measured loop.
  micros.reserve(kRoundTrips);
  char buf[4096];
  for (auto _ : state) {
    auto start = Clock::now();
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    size_t got = 0;
    // The echo may arrive in pieces; as it equals the request, the round ends once as many bytes
    // are back as were sent.
    while (got < line.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  // The join relies on fd being closed first: that makes the echo thread's recv return 0 and leave
  // its loop.
  echo.join();
  ::close(server);
  ReportLatency(state, micros);
}
// Real time is used because most of a round trip is spent waiting on another thread, which this
// thread's CPU time would leave out.
BENCHMARK(BM_BareLineEcho)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Gives a started core, or null once the benchmark has been marked as skipped, so callers just
// return on null. A failed initVorta is only printed, and the core is still returned.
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
  // The init object travels as a JSON string holding serialized JSON, not as a nested object.
  if (auto r = c->Call("initVorta", boost::json::value(boost::json::serialize(init))); !r)
    std::fprintf(stderr, "initVorta: %s\n", r.error().Message().c_str());
  return c;
}

void RoundTrips(benchmark::State& state, krav::caller::Caller& core) {
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = core.Call("getIsInit", nullptr, std::chrono::seconds(10));
    if (!r.ok()) {
      // A failed call ends the loop; the samples taken before it still reach ReportLatency.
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
  // The core is stopped before its home directory, which also holds core.log, is removed.
  core->Stop();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ChannelRoundTripIdle)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ChannelRoundTripUnderLoad(benchmark::State& state) {
  // Must come before StartCore, since the core inherits the raised descriptor limit. A limit of
  // 65,536 leaves room for (65536 - 2000) / 2 = 31,768 connections, while 4,096 would cut the
  // request to 1,048.
  int openWanted = FitConnections(static_cast<int>(state.range(0)));
  std::string home = TempHome();
  auto core = StartCore(state, home);
  if (!core) return;
  uint16_t mixedPort = WriteDirectConfig(home);
  for (const char* method : {"setupConfig", "startListener"}) {
    // setupConfig gets the string "{}" and startListener gets null. Both calls come after
    // config.yaml is written and before the load, which needs the mixed port to be listening.
    auto data = std::string_view(method) == "setupConfig" ? boost::json::value("{}") : boost::json::value();
    if (auto r = core->Call(method, std::move(data)); !r) std::fprintf(stderr, "%s: %s\n", method, r.error().Message().c_str());
  }
  // Events are counted, not kept.
  std::atomic<int64_t> requestEvents{0};
  core->SetEventListener([&requestEvents](const krav::caller::Event& e) {
    if (e.type == "request") ++requestEvents;
  });
  {
    // The enclosing block ends the load before the core stops. For 5,000 tunnels the source ports
    // run from 20000 to 24999, clear of the 26000 to 31999 that the churn cycles through.
    ChannelLoad load(mixedPort, openWanted);
    state.counters["open_seconds"] = load.OpenSeconds();
    // Read after the constructor has opened the tunnels, so events already counted during that
    // phase stay out of the rate.
    int64_t eventsBefore = requestEvents.load();
    auto started = Clock::now();
    RoundTrips(state, *core);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // May be below the requested count, because tunnels that fail to open are passed over.
    state.counters["open_connections"] = static_cast<double>(load.OpenConnections());
    state.counters["request_events_per_s"] = static_cast<double>(requestEvents.load() - eventsBefore) / seconds;
  }
  // The listener holds a reference to the local requestEvents, so it is taken off before that goes
  // out of scope.
  core->SetEventListener(nullptr);
  core->Stop(std::chrono::seconds(10));
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ChannelRoundTripUnderLoad)
    ->Arg(3000)
    ->Arg(kOpenConnections)
    ->Iterations(kLoadedRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
