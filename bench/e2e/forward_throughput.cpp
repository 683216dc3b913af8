// Port-forward throughput, one run: iperf3 TCP directly to its server,
// through a TCP forward of this core (tunnel, DIRECT) and through a socat
// forward; then iperf3 UDP datagrams per second through a UDP forward of
// this core and through socat. Prints each path's rate and its ratio to
// the reference (direct for TCP, socat for UDP).
//
//   build/bench/e2e/krav_e2e_forward [seconds per run, default 5] [UDP datagram bytes, default 1200]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "listener/listener.hpp"
#include "listener/tunnel/tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace krav;
using namespace krav::testsupport;

struct Rate {
  double bitsPerSecond = 0;
  double packetsPerSecond = 0;
  double lostPercent = 0;
};

std::optional<Rate> Iperf(uint16_t port, int seconds, bool udp, int length) {
  std::string cmd = fmt::format("iperf3 -J -c 127.0.0.1 -p {} -t {}", port, seconds);
  if (udp) cmd += fmt::format(" -u -b 0 -l {}", length);
  auto r = RunCommand(cmd, seconds + 30);
  if (std::getenv("E2E_VERBOSE")) std::fprintf(stderr, "%s: exit %d\n%s\n", cmd.c_str(), r.exitCode, r.out.c_str());
  auto v = json::Parse(r.out);
  if (r.exitCode != 0 || !v.ok() || !v->is_object()) return std::nullopt;
  const auto* end = v->as_object().if_contains("end");
  if (!end || !end->is_object()) return std::nullopt;
  Rate rate;
  if (udp) {
    const auto* sum = end->as_object().if_contains("sum");
    if (!sum) return std::nullopt;
    const auto& s = sum->as_object();
    double secs = s.at("seconds").to_number<double>();
    double packets = s.at("packets").to_number<double>() - s.at("lost_packets").to_number<double>();
    rate.packetsPerSecond = secs > 0 ? packets / secs : 0;
    rate.bitsPerSecond = s.at("bits_per_second").to_number<double>() * (1 - s.at("lost_percent").to_number<double>() / 100);
    rate.lostPercent = s.at("lost_percent").to_number<double>();
  } else {
    const auto* sum = end->as_object().if_contains("sum_received");
    if (!sum) return std::nullopt;
    rate.bitsPerSecond = sum->as_object().at("bits_per_second").to_number<double>();
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int length = argc > 2 ? std::atoi(argv[2]) : 1200;
  for (const char* p : {"/usr/bin/iperf3", "/usr/bin/socat"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }

  uint16_t serverPort = FreeLoopbackPort();
  PeerProcess server;
  if (!server.Start({"/usr/bin/iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(serverPort)}) ||
      !server.WaitForPort(serverPort)) {
    std::fprintf(stderr, "iperf3 server did not start\n");
    return 1;
  }

  log::SetLevel(log::LogLevel::SILENT);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  // iperf3 UDP keeps its control stream on TCP: both forwards on one port.
  uint16_t corePort = FreeLoopbackPort();
  std::string target = fmt::format("127.0.0.1:{}", serverPort);
  std::string listen = fmt::format("127.0.0.1:{}", corePort);
  auto tcp = listener::tunnel::New(listen, target, "", tunnel::Tunnel(), {});
  auto udp = listener::tunnel::NewUDP(listen, target, "", tunnel::Tunnel(), {});
  if (!tcp.ok() || !udp.ok()) {
    std::fprintf(stderr, "forward: %s\n", (!tcp.ok() ? tcp.error() : udp.error()).Message().c_str());
    return 1;
  }

  uint16_t socatPort = FreeLoopbackPort();
  PeerProcess socatTCP, socatUDP;
  if (!socatTCP.Start({"/usr/bin/socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", socatPort),
                       "TCP:" + target}) ||
      !socatTCP.WaitForPort(socatPort) ||
      !socatUDP.Start({"/usr/bin/socat", fmt::format("UDP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", socatPort),
                       "UDP:" + target})) {
    std::fprintf(stderr, "socat did not start\n");
    return 1;
  }

  std::printf("TCP, iperf3 %d s per path\n", seconds);
  std::optional<Rate> direct;
  for (auto [name, port] : {std::pair{"direct", serverPort}, {"core TCP forward", corePort}, {"socat", socatPort}}) {
    auto r = Iperf(port, seconds, false, 0);
    if (!r) {
      std::printf("  %-20s failed\n", name);
      continue;
    }
    if (!direct) direct = r;
    std::printf("  %-20s %8.2f Gbit/s  %5.1f%% of direct\n", name, r->bitsPerSecond / 1e9,
                100 * r->bitsPerSecond / direct->bitsPerSecond);
  }
  std::printf("UDP, iperf3 -b 0 -l %d, %d s per path (received datagrams)\n", length, seconds);
  std::optional<Rate> socat;
  for (auto [name, port] : {std::pair{"socat", socatPort}, {"core UDP forward", corePort}}) {
    auto r = Iperf(port, seconds, true, length);
    if (!r) {
      std::printf("  %-20s failed\n", name);
      continue;
    }
    if (!socat) socat = r;
    std::printf("  %-20s %10.0f datagrams/s  %5.1f%% lost  %5.1f%% of socat\n", name, r->packetsPerSecond,
                r->lostPercent, 100 * r->packetsPerSecond / std::max(1.0, socat->packetsPerSecond));
  }
  (void)(*tcp)->Close();
  (void)(*udp)->Close();
  return 0;
}
