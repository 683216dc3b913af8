// The core's local DNS server under dnsperf: the real KravCore (started by
// its caller, as the app starts it) with dnsmasq as its name server, against
// dnsperf straight to that dnsmasq, in one run.
//
//   build/bench/e2e/krav_e2e_dnsperf [seconds per run, default 8] [queries outstanding, default 200] [hold]
//
// Cached: 100 names asked again and again (the core answers from its cache
// after the first round). Uncached: names never asked before, under a
// dnsmasq wildcard, so every query goes upstream. Queries per second of
// each, and the core's figure as a share of dnsmasq's own.
//
// KRAV_CORE_UNDER_TEST runs another build of the core. KRAV_CORE_BASELINE
// names a second build that runs in the same run, against the same
// dnsmasq, its runs taking turns with the first core's (an older build, to
// compare before and after a change).
#include "../core_start.hpp"
#include "caller/caller.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace krav;

constexpr const char* kDnsperf = "/usr/bin/dnsperf";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

boost::json::value Json(const boost::json::value& v) { return boost::json::value(boost::json::serialize(v)); }

// dnsmasq answering every name under bench.test itself, quietly.
bool StartDnsmasq(testsupport::PeerProcess& p, const testsupport::TempDir& dir, uint16_t port) {
  return p.Start({kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                  "--no-poll", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                  "--user=root", "--pid-file=" + (dir / "dnsmasq.pid").string(), "--local-ttl=300",
                  "--dns-forward-max=10000", "--address=/bench.test/192.0.2.1"},
                 (dir / "dnsmasq.out").string()) &&
         p.WaitForPort(port);
}

struct Run {
  double qps = 0;
  long sent = 0;
  long lost = 0;
  double latency = 0;  // seconds, the average
};

long Field(const std::string& out, const std::string& key) {
  auto at = out.find(key);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + key.size());
}

// dnsperf for the given seconds over the file (looping over it); one
// client with one query outstanding when outstanding is 1.
Run Dnsperf(uint16_t port, const std::string& file, int seconds, int outstanding) {
  const char* clients = outstanding == 1 ? "-c 1 -T 1" : "-c 4 -T 2";
  auto r = testsupport::RunCommand(fmt::format("{} -s 127.0.0.1 -p {} -d {} -l {} {} -q {} 2>&1", kDnsperf,
                                               port, file, seconds, clients, outstanding),
                                   seconds + 30);
  Run run;
  auto at = r.out.find("Queries per second:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "dnsperf gave no figure:\n%s\n", r.out.c_str());
    return run;
  }
  run.qps = std::atof(r.out.c_str() + at + std::strlen("Queries per second:"));
  run.sent = Field(r.out, "Queries sent:");
  run.lost = Field(r.out, "Queries lost:");
  if (auto lat = r.out.find("Average Latency (s):"); lat != std::string::npos)
    run.latency = std::atof(r.out.c_str() + lat + std::strlen("Average Latency (s):"));
  return run;
}

void WriteNames(const std::string& path, const std::string& prefix, long count) {
  std::ofstream out(path);
  for (long i = 0; i < count; ++i) out << prefix << i << ".bench.test A\n";
}

}  // namespace

// A core started by its caller, its DNS server asking the dnsmasq.
struct Core {
  std::string label;
  std::unique_ptr<testsupport::TempDir> home;
  std::unique_ptr<caller::Caller> caller;
  uint16_t listen = 0;
};

bool StartCore(Core& core, const std::string& path, const testsupport::TempDir& dir, uint16_t upstream) {
  core.home = std::make_unique<testsupport::TempDir>("krav-e2e-dnsperf-home");
  const std::string log = (dir / (core.label + ".log")).string();
  core.caller = bench::StartInitialisedCore(path, core.home->path().string(), log);
  if (!core.caller) return false;
  core.listen = testsupport::FreeLoopbackPort();
  testsupport::WriteFile(*core.home / "config.yaml",
                         fmt::format("mixed-port: {}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n"
                                     "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: normal\n"
                                     "  default-nameserver: ['127.0.0.1:{}']\n  nameserver: ['127.0.0.1:{}']\n",
                                     testsupport::FreeLoopbackPort(), core.listen, upstream, upstream));
  if (!core.caller->Call("setupConfig", Json(boost::json::object{})).ok() || !core.caller->Call("startListener").ok()) {
    std::fprintf(stderr, "core setup failed:\n%s\n", testsupport::ReadFile(log).c_str());
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    if (testsupport::RunCommand(
            fmt::format("/usr/bin/dig +short +time=1 +tries=1 @127.0.0.1 -p {} r0.bench.test", core.listen), 5)
            .out.find("192.0.2.1") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the core's DNS server does not answer:\n%s\n", testsupport::ReadFile(log).c_str());
  return false;
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  const int outstanding = argc > 2 ? std::atoi(argv[2]) : 200;
  for (const char* p : {kDnsperf, kDnsmasq})
    if (!testsupport::HaveProgram(p)) {
      std::fprintf(stderr, "%s is not installed\n", p);
      return 1;
    }
  testsupport::TempDir dir{"krav-e2e-dnsperf"};
  testsupport::PeerProcess dnsmasq;
  const uint16_t upstream = testsupport::FreeLoopbackPort();
  if (!StartDnsmasq(dnsmasq, dir, upstream)) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }
  // Enough unique names that no run loops over its file.
  const long unique = 4'000'000;
  const std::string repeated = (dir / "repeated.txt").string();
  WriteNames(repeated, "r", 100);
  WriteNames((dir / "direct.txt").string(), "d", unique);
  WriteNames((dir / "core.txt").string(), "u", unique);

  std::vector<Core> cores(1);
  cores[0].label = "core";
  const char* baseline = std::getenv("KRAV_CORE_BASELINE");
  if (baseline && *baseline) {
    cores.emplace_back();
    cores[1].label = "baseline";
    WriteNames((dir / "baseline.txt").string(), "v", unique);
  }
  if (!StartCore(cores[0], testsupport::CoreUnderTest(), dir, upstream)) return 1;
  if (cores.size() > 1 && !StartCore(cores[1], baseline, dir, upstream)) return 1;
  auto& core = cores[0].caller;
  const uint16_t listen = cores[0].listen;

  // "hold": the core and dnsmasq stay up for a while, for profiling by hand.
  if (argc > 3 && std::string(argv[3]) == "hold") {
    std::printf("core pid %d, its DNS server 127.0.0.1:%u, dnsmasq 127.0.0.1:%u; holding %d s\n", int(core->Pid()),
                listen, upstream, seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (auto& c : cores) c.caller->Stop(std::chrono::seconds(10));
    return 0;
  }
  std::printf("dnsperf, %d s a run, 4 clients, %d queries outstanding\n", seconds, outstanding);
  Run directRepeated = Dnsperf(upstream, repeated, seconds, outstanding);
  Run directUnique = Dnsperf(upstream, (dir / "direct.txt").string(), seconds, outstanding);
  // The cores take turns, so that a change in the machine's load falls on
  // both.
  std::vector<Run> cached(cores.size()), uncached(cores.size());
  for (size_t i = 0; i < cores.size(); ++i) cached[i] = Dnsperf(cores[i].listen, repeated, seconds, outstanding);
  // One query at a time: the latency of a cached answer (before the
  // uncached runs, whose upstream queries the core may still be finishing).
  Run directOne = Dnsperf(upstream, repeated, std::max(2, seconds / 2), 1);
  std::vector<Run> one(cores.size());
  for (size_t i = 0; i < cores.size(); ++i) one[i] = Dnsperf(cores[i].listen, repeated, std::max(2, seconds / 2), 1);
  for (size_t i = 0; i < cores.size(); ++i)
    uncached[i] = Dnsperf(cores[i].listen, (dir / (cores[i].label + ".txt")).string(), seconds, outstanding);
  auto line = [](const std::string& what, const Run& r) {
    std::printf("  %-38s %10.0f qps  (%ld sent, %ld lost)\n", what.c_str(), r.qps, r.sent, r.lost);
  };
  line("dnsmasq, repeated names", directRepeated);
  line("dnsmasq, unique names", directUnique);
  bool looped = directUnique.sent > unique;
  for (size_t i = 0; i < cores.size(); ++i) {
    line(cores[i].label + ", cached (repeated names)", cached[i]);
    line(cores[i].label + ", uncached (unique names)", uncached[i]);
    looped = looped || uncached[i].sent > unique;
  }
  if (directRepeated.qps > 0 && directUnique.qps > 0) {
    for (size_t i = 0; i < cores.size(); ++i) {
      std::printf("  %-9s cached / dnsmasq:    %.2f\n", cores[i].label.c_str(), cached[i].qps / directRepeated.qps);
      std::printf("  %-9s uncached / dnsmasq:  %.2f\n", cores[i].label.c_str(), uncached[i].qps / directUnique.qps);
    }
  }
  std::printf("  one query at a time (cached): dnsmasq %.0f µs", directOne.latency * 1e6);
  for (size_t i = 0; i < cores.size(); ++i)
    std::printf(", %s %.0f µs (%.2f × dnsmasq)", cores[i].label.c_str(), one[i].latency * 1e6,
                directOne.latency > 0 ? one[i].latency / directOne.latency : 0.0);
  std::printf("\n");
  if (looped) std::printf("  (a unique-name run looped over its file: its later queries repeated names)\n");
  for (auto& c : cores) c.caller->Stop(std::chrono::seconds(10));
  return 0;
}
