// TUN throughput, one run (root): the process moves into a network
// namespace of its own, joined by a veth pair to a server namespace with
// iperf3 -s. iperf3 TCP (both ways) and UDP run directly over the veth, then through
// the TUN inbound (auto-route, tunnel DIRECT) for each stack name. Prints
// each path's rate, its ratio to the direct path, and the core's CPU time
// per GB carried, each beside its target: TCP at half the direct rate or
// more and at most 1 CPU s/GB (system, mixed); UDP offered at 800 Mbit/s
// with under 1 % lost and at most 8 CPU s/GB (every stack), both ways. gVisor's TCP
// target is twice an earlier run's rate: 1.5 / 1.7 Gbit/s up / down unless
// TUN_GVISOR_ANCHOR=up,down (Gbit/s) gives others. Where the direct path
// itself does not carry the offered 800 Mbit/s (delivers less than 99 % of
// it: the client could not send it all, or datagrams were lost), the TUN's
// UDP rows are offered what it carried instead, and say so: a loss the
// direct path has too is not the TUN's.
//
//   build/bench/e2e/krav_e2e_tun [seconds per run, default 5] [UDP datagram bytes, default 1200]
//                                [stacks: system, gvisor or mixed, or a comma list; default all three]
//
// On a loaded machine give the core and iperf3 CPUs of their own, so the
// two never take turns on one: TUN_CORE_CPUS=2-7 TUN_IPERF_CPUS=8-9 (lists
// as taskset takes them; iperf3's client and server both run on the
// second). The core's thread pool is sized by the CPUs it may use.
// TUN_BENCH_ONLY=tcp (or udp) runs and prints that protocol's rows alone;
// tcp-up or tcp-down one TCP direction alone (its direct anchor too).
// udp-up (or udp-down) only the UDP runs at the offered rate one way, each
// beside its direct anchor.
//
// Beside the UDP download rows runs the floor (tun_floor.hpp): the least a
// relay that wakes on readiness and never delays data costs here, measured
// the same way. udp-down-floor runs it alone with its anchor; as a stack
// name, "floor" picks it from the list. TUN_FLOOR_BATCH: the datagrams it
// takes per read (16, as the core's direct socket). A second floor row
// takes joined reads (UDP_GRO), as the core's direct socket does.
// TUN_FLOOR_HOLD_US=100,200 adds a row per hold: the floor lets replies
// gather that long after each wake-up (not after a read that filled its
// batch), as the core's direct socket does while replies stream.
// Beside the TCP download rows runs its TCP floor (tun_tcp_floor.hpp),
// with and without the core's ACK thinning, printed in tcp-down runs too;
// tcp-down-floor runs it alone with its anchor.
//
// The client's end of the veth joins UDP datagrams (GRO) as a real NIC's
// driver does: a NIC raises one interrupt for a burst and GRO joins it in
// one poll; a veth polls once per packet sent, so it joins only with a
// flush delay standing in for that moderation (20 us, one deferred
// interrupt) and UDP GRO on (rx-udp-gro-forwarding, without which a
// veth skips GRO for UDP). Sockets without UDP_GRO (iperf3's) still get
// their datagrams one by one. Off by default, so the UDP rows are offered
// what an unmoderated veth carries; TUN_VETH_GRO=1 turns it on (the flush
// delay slows iperf3's sender to about 600M here).
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "listener/tun/tun.hpp"
#include "testing/netns.hpp"
#include "testing/peer.hpp"
#include "tunnel/tunnel.hpp"

#include "iperf.hpp"
#include "tun_floor.hpp"
#include "tun_tcp_floor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  bool skipped = false;  // TUN_BENCH_ONLY left it out
};

// TUN_BENCH_ONLY: "tcp", "udp", "tcp-up", "tcp-down", "udp-up", "udp-down" or
// "" (all).
std::string benchOnly;

bool Wanted(bool udp, bool down, bool offered) {
  if (benchOnly.empty()) return true;
  if (udp) {
    if (benchOnly == "udp") return true;
    // One way only: the offered-rate runs of that direction, no flood.
    return offered && benchOnly == (down ? "udp-down" : "udp-up");
  }
  return benchOnly == "tcp" || benchOnly == (down ? "tcp-down" : "tcp-up");
}

// "taskset -c LIST " when iperf3 has CPUs of its own.
std::string iperfPrefix;

// Pins this process (and so every thread the core starts later) to the
// CPUs of a taskset list ("2-5,8"); false when the list is not one.
bool PinTo(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    int lo = 0, hi = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &lo, &hi) != 2) {
      if (std::sscanf(part.c_str(), "%d", &lo) != 1) return false;
      hi = lo;
    }
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    at = end + 1;
  }
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// How long a UDP run's leftovers get to drain before the next run starts.
// A path slower than the offered rate still holds the queued end of a
// flood when the client is done, and iperf3's server takes the first
// datagram reaching its new UDP socket for the next client's greeting:
// a late one of the old flow, so the new client's greeting goes
// unanswered and it gives up after 30 s ("unable to read from stream
// socket"). TUN_UDP_SETTLE_MS overrides it.
int udpSettleMs = 1000;

Measured Run(const std::string& host, int seconds, bool udp, int length, const std::string& extra = "",
             const std::string& bitrate = "0") {
  Measured m;
  if (!Wanted(udp, extra.find("-R") != std::string::npos, bitrate != "0")) {
    m.skipped = true;
    return m;
  }
  double before = CpuSeconds();
  m.rate = Iperf(host, 5201, seconds, udp, length, iperfPrefix, extra, bitrate);
  double cpu = CpuSeconds() - before;
  if (udp) std::this_thread::sleep_for(std::chrono::milliseconds(udpSettleMs));
  if (m.rate && m.rate->bitsPerSecond > 0) m.cpuPerGB = cpu / (m.rate->bitsPerSecond * seconds / 8 / 1e9);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int length = argc > 2 ? std::atoi(argv[2]) : 1200;
  const std::string only = argc > 3 ? argv[3] : "";
  const char* coreCpus = std::getenv("TUN_CORE_CPUS");
  const char* iperfCpus = std::getenv("TUN_IPERF_CPUS");
  // Before the runtime starts: its threads take this process's CPUs.
  if (coreCpus && !PinTo(coreCpus)) {
    std::fprintf(stderr, "TUN_CORE_CPUS: not a CPU list this machine has: %s\n", coreCpus);
    return 1;
  }
  if (iperfCpus) iperfPrefix = fmt::format("taskset -c {} ", iperfCpus);
  if (const char* settle = std::getenv("TUN_UDP_SETTLE_MS")) udpSettleMs = std::atoi(settle);
  if (const char* o = std::getenv("TUN_BENCH_ONLY")) benchOnly = o;
  const bool floorAlone = benchOnly == "udp-down-floor" || benchOnly == "tcp-down-floor";
  if (floorAlone) benchOnly.resize(benchOnly.size() - 6);
  // Whether the stack list names a stack (none: the floor); no list names
  // all, and a word that names neither names every stack.
  auto listed = [&only](std::optional<TUNStack> stack) {
    if (only.empty()) return true;
    for (size_t at = 0; at <= only.size();) {
      size_t end = std::min(only.find(',', at), only.size());
      const std::string name = only.substr(at, end - at);
      at = end + 1;
      if (name == "floor") {
        if (!stack) return true;
        continue;
      }
      if (stack && ParseTUNStack(name).value_or(*stack) == *stack) return true;
    }
    return false;
  };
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
  const char* vethGro = std::getenv("TUN_VETH_GRO");
  const bool gro = vethGro && std::string(vethGro) == "1";
  // /sys shows this namespace's devices only once mounted in it.
  if (ok && gro &&
      !(Sh("ethtool -K kb-cli gro on rx-udp-gro-forwarding on") &&
        Sh("unshare -m sh -c 'mount -t sysfs sysfs /sys && echo 20000 > /sys/class/net/kb-cli/gro_flush_timeout && "
           "echo 1 > /sys/class/net/kb-cli/napi_defer_hard_irqs'"))) {
    std::fprintf(stderr, "GRO could not be turned on on the veth (ethtool installed?); unset TUN_VETH_GRO runs without\n");
    return 1;
  }
  testsupport::PeerProcess server;
  std::vector<std::string> serverArgs{"/usr/sbin/ip", "netns", "exec", kSrv, "/usr/bin/iperf3", "-s", "-B", "10.242.0.1"};
  if (iperfCpus) serverArgs.insert(serverArgs.begin(), {"/usr/bin/taskset", "-c", iperfCpus});
  ok = ok && server.Start(serverArgs);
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

  // The 800 Mbit/s runs give iperf3's sockets (the server's too) 4 MiB,
  // the most this machine allows: with the default a burst already
  // overflows the server's buffer on the direct path (UDP_BUFFERS=default
  // keeps it).
  const char* buffers = std::getenv("UDP_BUFFERS");
  const std::string kUdpBuffers = buffers && std::string(buffers) == "default" ? "" : " -w 4M";
  // gVisor's rates of an earlier run (Gbit/s), for its "twice" target:
  // those measured before the offloads and batching were built.
  double anchorUp = 1.5, anchorDown = 1.7;
  if (const char* a = std::getenv("TUN_GVISOR_ANCHOR")) (void)std::sscanf(a, "%lf,%lf", &anchorUp, &anchorDown);

  std::printf("iperf3 %d s per path; UDP -l %d at -b 0 and -b 800M%s (received data); core on CPUs %s, iperf3 on %s; "
              "gVisor anchor %.2g / %.2g Gbit/s; veth GRO %s\n",
              seconds, length, kUdpBuffers.c_str(), coreCpus ? coreCpus : "any", iperfCpus ? iperfCpus : "any",
              anchorUp, anchorDown, gro ? "on" : "off");
  auto direct = Run("10.242.0.1", seconds, false, 0);
  auto directDown = Run("10.242.0.1", seconds, false, 0, " -R");
  // 800 Mbit/s before the unbounded run: what a flood leaves queued on the
  // way (a burst the path absorbs) would still be arriving when the next
  // iperf3 test begins, which then fails.
  auto directUDP800 = Run("10.242.0.1", seconds, true, length, kUdpBuffers, "800M");
  auto directUDP800Down = Run("10.242.0.1", seconds, true, length, kUdpBuffers + " -R", "800M");
  auto directUDP = Run("10.242.0.1", seconds, true, length);
  // The rate the TUN's UDP rows are offered: 800M, or what the direct path
  // delivered of it (the slower direction) when that was under 99 %.
  std::string udpOffer = "800M";
  double carried = 800e6;
  for (const auto* d : {&directUDP800, &directUDP800Down})
    if (d->rate && d->rate->bitsPerSecond < 0.99 * 800e6) carried = std::min(carried, d->rate->bitsPerSecond);
  if (carried < 800e6) {
    udpOffer = fmt::format("{}M", static_cast<int>(carried / 1e6));
    std::printf("the direct path carried only %s of the offered 800M: the TUN's UDP rows are offered %s\n",
                udpOffer.c_str(), udpOffer.c_str());
  }
  // target: the ratio to ref at least minRatio (0: none), CPU s/GB at most
  // maxCpu (0: none), lost at most maxLost (negative: none).
  struct Target {
    double minRatio = 0, maxCpu = 0, maxLost = -1;
  };
  auto print = [](const std::string& what, const Measured& m, const Measured& ref, bool core, Target t = {}) {
    if (m.skipped) return;
    if (!m.rate) {
      std::printf("  %-34s failed\n", what.c_str());
      return;
    }
    const double ratio = ref.rate && ref.rate->bitsPerSecond > 0 ? m.rate->bitsPerSecond / ref.rate->bitsPerSecond : 0;
    std::printf("  %-34s %8.2f Gbit/s  %5.2f x ref", what.c_str(), m.rate->bitsPerSecond / 1e9, ratio);
    if (m.rate->lostPercent > 0 || t.maxLost >= 0) std::printf("  %5.2f%% lost", m.rate->lostPercent);
    if (m.rate->sentBitsPerSecond > 0) std::printf("  sent %5.3f", m.rate->sentBitsPerSecond / 1e9);
    if (core) std::printf("  core %5.2f CPU s/GB", m.cpuPerGB);
    std::string verdict;
    auto check = [&verdict](bool ok, const std::string& what) { verdict += (ok ? " ok:" : " MISSED:") + what; };
    if (t.minRatio > 0) check(ratio >= t.minRatio, fmt::format(">={:.2g}x", t.minRatio));
    if (t.maxCpu > 0) check(m.cpuPerGB <= t.maxCpu, fmt::format("<={:g}s/GB", t.maxCpu));
    if (t.maxLost >= 0) check(m.rate->lostPercent < t.maxLost, fmt::format("<{:g}%lost", t.maxLost));
    std::printf("%s\n", verdict.empty() ? "" : ("  [" + verdict.substr(1) + "]").c_str());
  };
  print("TCP direct over veth", direct, direct, false);
  print("TCP down direct over veth", directDown, directDown, false);
  print("UDP direct over veth", directUDP, directUDP, false);
  print("UDP 800M direct over veth", directUDP800, directUDP800, false);
  print("UDP 800M down direct over veth", directUDP800Down, directUDP800Down, false);
  // The TCP floor twice: every packet back as it came, and with the
  // core's ACK thinning (what the system stack adds to that path); with
  // TUN_FLOOR_TWO_THREADS=1 a third time, the device's reads and writes on
  // threads of their own.
  enum class FloorKind { plain, thin, twoThreads };
  std::vector<FloorKind> floorKinds{FloorKind::plain, FloorKind::thin};
  if (const char* t = std::getenv("TUN_FLOOR_TWO_THREADS"); t && std::string(t) == "1")
    floorKinds.push_back(FloorKind::twoThreads);
  for (FloorKind kind : floorKinds) {
    if (!listed(std::nullopt) || !Wanted(false, true, false)) break;
    const bool thin = kind == FloorKind::thin;
    Measured floorDown;
    uint64_t reads = 0, bytes = 0;
    {
      e2e::TunTcpFloor floor;
      if (std::string e = floor.Start("10.242.0.1", thin, &Sh, kind == FloorKind::twoThreads); !e.empty()) {
        std::fprintf(stderr, "TCP floor: %s\n", e.c_str());
        return 1;
      }
      floorDown = Run("10.242.0.1", seconds, false, 0, " -R");
      reads = floor.Reads();
      bytes = floor.ReadBytes();
    }
    print(kind == FloorKind::thin         ? "TCP down floor (ACKs thinned)"
          : kind == FloorKind::twoThreads ? "TCP down floor (two threads)"
                                          : "TCP down floor",
          floorDown, directDown, true, Target{0.5, 1.0});
    if (reads) std::printf("  ... %.0f bytes per device read\n", static_cast<double>(bytes) / reads);
  }
  if (listed(std::nullopt) && Wanted(true, true, true)) {
    unsigned batch = 16;
    if (const char* b = std::getenv("TUN_FLOOR_BATCH")) batch = static_cast<unsigned>(std::atoi(b));
    // TUN_FLOOR_HOLD_US=a,b,...: one more row per hold, the floor letting
    // replies gather that long after each wake-up.
    std::vector<unsigned> holds{0, 0};
    if (const char* h = std::getenv("TUN_FLOOR_HOLD_US")) {
      for (const char* at = h; *at;) {
        char* end = nullptr;
        const unsigned long us = std::strtoul(at, &end, 10);
        if (end == at) break;
        holds.push_back(static_cast<unsigned>(std::min(us, 100000ul)));
        at = *end == ',' ? end + 1 : end;
      }
    }
    for (size_t row = 0; row < holds.size(); ++row) {
      const bool joined = row == 1;
      const unsigned hold = holds[row];
      const unsigned rowBatch = batch;
      Measured floorDown;
      uint64_t writes = 0, datagrams = 0;
      {
        e2e::TunFloor floor;
        if (std::string e = floor.Start("10.242.0.1", rowBatch, &Sh, joined, hold); !e.empty()) {
          std::fprintf(stderr, "floor: %s\n", e.c_str());
          return 1;
        }
        floorDown = Run("10.242.0.1", seconds, true, length, kUdpBuffers + " -R", udpOffer);
        writes = floor.Writes();
        datagrams = floor.Datagrams();
      }
      print(fmt::format("UDP {} down floor (batch {}{}{})", udpOffer, rowBatch, joined ? ", GRO" : "",
                        row < 2 ? "" : fmt::format(", held {} us", hold)),
            floorDown,
            directUDP800Down, true, Target{0, 8.0, 1.0});
      if (writes) std::printf("  ... %.2f datagrams per device write\n", static_cast<double>(datagrams) / writes);
    }
  }
  for (TUNStack stack : {TUNStack::System, TUNStack::GVisor, TUNStack::Mixed}) {
    if (floorAlone || !listed(stack)) continue;
    listener::config::Tun t;
    t.Enable = true;
    t.Stack = stack;
    t.AutoRoute = true;
    t.AutoDetectInterface = true;
    // The offload path (TUN_GSO=0 measures the plain one).
    const char* gso = std::getenv("TUN_GSO");
    t.GSO = !gso || std::string(gso) != "0";
    t.DNSHijack = {"0.0.0.0:53"};
    t.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
    auto l = listener::tun::Listener::New(t, tunnel::Tunnel(), {});
    if (!l.ok()) {
      std::fprintf(stderr, "tun: %s\n", l.error().Message().c_str());
      return 1;
    }
    auto tcp = Run("10.242.0.1", seconds, false, 0);
    auto down = Run("10.242.0.1", seconds, false, 0, " -R");
    auto udp800 = Run("10.242.0.1", seconds, true, length, kUdpBuffers, udpOffer);
    auto udp800Down = Run("10.242.0.1", seconds, true, length, kUdpBuffers + " -R", udpOffer);
    auto udp = Run("10.242.0.1", seconds, true, length);
    const std::string name(String(stack));
    const bool user = stack == TUNStack::GVisor;
    print(fmt::format("TCP through TUN ({})", name), tcp, direct, true, user ? Target{} : Target{0.5, 1.0});
    print(fmt::format("TCP down through TUN ({})", name), down, directDown, true, user ? Target{} : Target{0.5, 1.0});
    if (user && anchorUp > 0 && tcp.rate) {
      Measured anchor;
      anchor.rate = e2e::Rate{anchorUp * 1e9};
      print("  ... beside the anchor (up)", tcp, anchor, false, Target{2.0});
    }
    if (user && anchorDown > 0 && down.rate) {
      Measured anchor;
      anchor.rate = e2e::Rate{anchorDown * 1e9};
      print("  ... beside the anchor (down)", down, anchor, false, Target{2.0});
    }
    print(fmt::format("UDP through TUN ({})", name), udp, directUDP, true);
    print(fmt::format("UDP {} through TUN ({})", udpOffer, name), udp800, directUDP800, true, Target{0, 8.0, 1.0});
    print(fmt::format("UDP {} down through TUN ({})", udpOffer, name), udp800Down, directUDP800Down, true,
          Target{0, 8.0, 1.0});
    (void)(*l)->Close();
  }
  return 0;
}
