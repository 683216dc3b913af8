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
// KRAV_CORE_UNDER_TEST runs another build of the core.
#include "caller/caller.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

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
};

long Field(const std::string& out, const std::string& key) {
  auto at = out.find(key);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + key.size());
}

// dnsperf for the given seconds over the file (looping over it).
Run Dnsperf(uint16_t port, const std::string& file, int seconds, int outstanding) {
  auto r = testsupport::RunCommand(fmt::format("{} -s 127.0.0.1 -p {} -d {} -l {} -c 4 -T 2 -q {} 2>&1", kDnsperf,
                                               port, file, seconds, outstanding),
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
  return run;
}

void WriteNames(const std::string& path, const std::string& prefix, long count) {
  std::ofstream out(path);
  for (long i = 0; i < count; ++i) out << prefix << i << ".bench.test A\n";
}

}  // namespace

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

  testsupport::TempDir home{"krav-e2e-dnsperf-home"};
  caller::Options options;
  options.corePath = testsupport::CoreUnderTest();
  options.outputFile = (dir / "core.log").string();
  auto started = caller::Caller::Start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "core: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto core = std::move(*started);
  boost::json::object init{{"home-dir", home.path().string()}, {"version", 1}, {"key", ""}};
  const uint16_t listen = testsupport::FreeLoopbackPort();
  testsupport::WriteFile(home / "config.yaml",
                         fmt::format("mixed-port: {}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n"
                                     "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: normal\n"
                                     "  default-nameserver: ['127.0.0.1:{}']\n  nameserver: ['127.0.0.1:{}']\n",
                                     testsupport::FreeLoopbackPort(), listen, upstream, upstream));
  if (!core->Call("initVorta", Json(init)).ok() || !core->Call("setupConfig", Json(boost::json::object{})).ok() ||
      !core->Call("startListener").ok()) {
    std::fprintf(stderr, "core setup failed:\n%s\n", testsupport::ReadFile(dir / "core.log").c_str());
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = testsupport::RunCommand(fmt::format("/usr/bin/dig +short +time=1 +tries=1 @127.0.0.1 -p {} r0.bench.test",
                                             listen),
                                 5)
             .out.find("192.0.2.1") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "the core's DNS server does not answer:\n%s\n", testsupport::ReadFile(dir / "core.log").c_str());
    return 1;
  }

  // "hold": the core and dnsmasq stay up for a while, for profiling by hand.
  if (argc > 3 && std::string(argv[3]) == "hold") {
    std::printf("core pid %d, its DNS server 127.0.0.1:%u, dnsmasq 127.0.0.1:%u; holding %d s\n", int(core->Pid()),
                listen, upstream, seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    core->Stop(std::chrono::seconds(10));
    return 0;
  }
  std::printf("dnsperf, %d s a run, 4 clients, %d queries outstanding\n", seconds, outstanding);
  Run directRepeated = Dnsperf(upstream, repeated, seconds, outstanding);
  Run directUnique = Dnsperf(upstream, (dir / "direct.txt").string(), seconds, outstanding);
  Run coreCached = Dnsperf(listen, repeated, seconds, outstanding);
  Run coreUncached = Dnsperf(listen, (dir / "core.txt").string(), seconds, outstanding);
  auto line = [](const char* what, const Run& r) {
    std::printf("  %-34s %10.0f qps  (%ld sent, %ld lost)\n", what, r.qps, r.sent, r.lost);
  };
  line("dnsmasq, repeated names", directRepeated);
  line("dnsmasq, unique names", directUnique);
  line("core, cached (repeated names)", coreCached);
  line("core, uncached (unique names)", coreUncached);
  if (directRepeated.qps > 0 && directUnique.qps > 0) {
    std::printf("  core cached / dnsmasq:    %.2f\n", coreCached.qps / directRepeated.qps);
    std::printf("  core uncached / dnsmasq:  %.2f\n", coreUncached.qps / directUnique.qps);
  }
  if (coreUncached.sent > unique || directUnique.sent > unique)
    std::printf("  (a unique-name run looped over its file: its later queries repeated names)\n");
  core->Stop(std::chrono::seconds(10));
  return 0;
}
