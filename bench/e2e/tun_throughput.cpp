// TUN throughput, one run (root): the process moves into a network
// namespace of its own, joined by a veth pair to a server namespace with
// iperf3 -s. iperf3 TCP (both ways) and UDP run directly over the veth, then through
// the TUN inbound (auto-route, tunnel DIRECT) for each stack name. Prints
// each path's rate, its ratio to the direct path, and the core's CPU time
// per GB carried.
//
//   build/bench/e2e/krav_e2e_tun [seconds per run, default 5] [UDP datagram bytes, default 1200]
//                                [stack: system, gvisor or mixed; default all three]
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "listener/tun/tun.hpp"
#include "testing/netns.hpp"
#include "testing/peer.hpp"
#include "tunnel/tunnel.hpp"

#include "iperf.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace krav;
using krav::e2e::Iperf;
using krav::e2e::Rate;
using testsupport::Sh;

const std::string kSrv = "krav-tun-bench-" + std::to_string(::getpid());
std::string InSrv(const std::string& cmd) { return "ip netns exec " + kSrv + " " + cmd; }
void RemoveServer() {
  Sh("for p in $(ip netns pids " + kSrv + "); do kill -9 $p; done");
  Sh("ip netns del " + kSrv);
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measured {
  std::optional<Rate> rate;
  double cpuPerGB = 0;
};

Measured Run(const std::string& host, int seconds, bool udp, int length, const std::string& extra = "") {
  double before = CpuSeconds();
  Measured m;
  m.rate = Iperf(host, 5201, seconds, udp, length, "", extra);
  double cpu = CpuSeconds() - before;
  if (m.rate && m.rate->bitsPerSecond > 0) m.cpuPerGB = cpu / (m.rate->bitsPerSecond * seconds / 8 / 1e9);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int length = argc > 2 ? std::atoi(argv[2]) : 1200;
  const std::string only = argc > 3 ? argv[3] : "";
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root for network namespaces\n");
    return 1;
  }
  std::atexit(RemoveServer);
  bool ok = Sh("ip link set lo up") && Sh("ip netns add " + kSrv) &&
            Sh("ip link add kb-cli type veth peer name kb-srv") && Sh("ip link set kb-srv netns " + kSrv) &&
            Sh("ip addr add 10.241.0.1/24 dev kb-cli") && Sh("ip link set kb-cli up") &&
            Sh("ip route add default via 10.241.0.2") && Sh(InSrv("ip link set lo up")) &&
            Sh(InSrv("ip addr add 10.241.0.2/24 dev kb-srv")) && Sh(InSrv("ip link set kb-srv up")) &&
            Sh(InSrv("ip addr add 10.242.0.1/32 dev lo"));
  testsupport::PeerProcess server;
  ok = ok && server.Start({"/usr/sbin/ip", "netns", "exec", kSrv, "/usr/bin/iperf3", "-s", "-B", "10.242.0.1"});
  for (int i = 0; ok && i < 100 && !Sh(InSrv("ss -ltn | grep -q 10.242.0.1:5201")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!ok) {
    std::fprintf(stderr, "the namespaces could not be set up\n");
    return 1;
  }

  log::SetLevel(log::LogLevel::SILENT);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();

  std::printf("iperf3 %d s per path; UDP -b 0 -l %d (received data)\n", seconds, length);
  auto direct = Run("10.242.0.1", seconds, false, 0);
  auto directDown = Run("10.242.0.1", seconds, false, 0, " -R");
  auto directUDP = Run("10.242.0.1", seconds, true, length);
  auto print = [](const char* what, const Measured& m, const Measured& ref, bool core) {
    if (!m.rate) {
      std::printf("  %-30s failed\n", what);
      return;
    }
    std::printf("  %-30s %8.2f Gbit/s  %6.1f%% of direct", what, m.rate->bitsPerSecond / 1e9,
                ref.rate ? 100 * m.rate->bitsPerSecond / ref.rate->bitsPerSecond : 0.0);
    if (m.rate->lostPercent > 0) std::printf("  %5.1f%% lost", m.rate->lostPercent);
    if (core) std::printf("  core %.2f CPU s/GB", m.cpuPerGB);
    std::printf("\n");
  };
  print("TCP direct over veth", direct, direct, false);
  print("TCP down direct over veth", directDown, directDown, false);
  print("UDP direct over veth", directUDP, directUDP, false);
  for (TUNStack stack : {TUNStack::System, TUNStack::GVisor, TUNStack::Mixed}) {
    if (!only.empty() && ParseTUNStack(only).value_or(stack) != stack) continue;
    listener::config::Tun t;
    t.Enable = true;
    t.Stack = stack;
    t.AutoRoute = true;
    t.AutoDetectInterface = true;
    t.DNSHijack = {"0.0.0.0:53"};
    t.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
    auto l = listener::tun::Listener::New(t, tunnel::Tunnel(), {});
    if (!l.ok()) {
      std::fprintf(stderr, "tun: %s\n", l.error().Message().c_str());
      return 1;
    }
    auto tcp = Run("10.242.0.1", seconds, false, 0);
    auto down = Run("10.242.0.1", seconds, false, 0, " -R");
    auto udp = Run("10.242.0.1", seconds, true, length);
    print(fmt::format("TCP through TUN ({})", String(stack)).c_str(), tcp, direct, true);
    print(fmt::format("TCP down through TUN ({})", String(stack)).c_str(), down, directDown, true);
    print(fmt::format("UDP through TUN ({})", String(stack)).c_str(), udp, directUDP, true);
    (void)(*l)->Close();
  }
  return 0;
}
