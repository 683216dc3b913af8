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
#include "listener/socks/socks.hpp"
#include "listener/tunnel/tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "tunnel/tunnel.hpp"

#include "iperf.hpp"
#include "udp_blast.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

namespace {

using namespace krav;
using namespace krav::testsupport;
using krav::e2e::Iperf;
using krav::e2e::Rate;

}  // namespace

// Everything the rounds need is brought up in order: the iperf3 server, the core's proxy table and
// mode, the core's forwards, then socat. Three rounds follow, each running its paths one after
// another so that they do not share the machine. A third argument of "udp" skips the TCP round. A
// path that fails in an iperf3 round is printed as failed and the next one still runs, while a
// forwarder that fails to start ends the program with 1.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int length = argc > 2 ? std::atoi(argv[2]) : 1200;
  for (const char* p : {"/usr/bin/iperf3", "/usr/bin/socat"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }

  // The direct run and both forwards end at this one iperf3 server, so the paths differ only in
  // what lies between client and server.
  uint16_t serverPort = FreeLoopbackPort();
  PeerProcess server;
  if (!server.Start({"/usr/bin/iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(serverPort)}) ||
      !server.WaitForPort(serverPort)) {
    std::fprintf(stderr, "iperf3 server did not start\n");
    return 1;
  }

  log::SetLevel(log::LogLevel::SILENT);
  // The table, the empty rules and the mode are in place before the first listener is created
  // below. In Direct mode the empty rule list does not matter, since traffic goes to the DIRECT
  // entry.
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // The two zero-length prefixes cover all of IPv4 and IPv6. Parse's result is dereferenced
  // unchecked, which holds only while these literals are valid prefixes.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  // iperf3 UDP keeps its control stream on TCP: both forwards on one port.
  uint16_t corePort = FreeLoopbackPort();
  std::string target = fmt::format("127.0.0.1:{}", serverPort);
  std::string listen = fmt::format("127.0.0.1:{}", corePort);
  auto tcp = listener::tunnel::New(listen, target, "", tunnel::Tunnel(), {});
  auto udp = listener::tunnel::NewUDP(listen, target, "", tunnel::Tunnel(), {});
  // One message serves both listeners: the TCP error is printed if there is one, otherwise the UDP
  // error.
  if (!tcp.ok() || !udp.ok()) {
    std::fprintf(stderr, "forward: %s\n", (!tcp.ok() ? tcp.error() : udp.error()).Message().c_str());
    return 1;
  }

  // TCP and UDP share one port number here too, for the same iperf3 control stream. With fork,
  // socat serves each peer in a child and keeps listening; without it, it would end after its
  // first connection, but iperf3 opens a control and a data connection.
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

  const bool udpOnly = argc > 3 && std::string(argv[3]) == "udp";
  std::optional<Rate> direct;
  if (!udpOnly) std::printf("TCP, iperf3 %d s per path\n", seconds);
  // Direct has to stay first, because the first rate obtained becomes the reference. The first
  // pair also fixes the element type for the braced entries after it.
  for (auto [name, port] : {std::pair{"direct", serverPort}, {"core TCP forward", corePort}, {"socat", socatPort}}) {
    if (udpOnly) break;
    auto r = Iperf("127.0.0.1", port, seconds, false, 0);
    if (!r) {
      std::printf("  %-20s failed\n", name);
      continue;
    }
    if (!direct) direct = r;
    // With 40 Gbit/s direct and 30 Gbit/s through the core, the core's line ends in 75.0%.
    std::printf("  %-20s %8.2f Gbit/s  %5.1f%% of direct\n", name, r->bitsPerSecond / 1e9,
                100 * r->bitsPerSecond / direct->bitsPerSecond);
  }
  std::printf("UDP, iperf3 -b 0 -l %d, %d s per path (received datagrams)\n", length, seconds);
  std::optional<Rate> socat;
  // Here socat comes first, since it is the reference for UDP.
  for (auto [name, port] : {std::pair{"socat", socatPort}, {"core UDP forward", corePort}}) {
    auto r = Iperf("127.0.0.1", port, seconds, true, length);
    if (!r) {
      std::printf("  %-20s failed\n", name);
      continue;
    }
    if (!socat) socat = r;
    // The floor of 1.0 keeps the division finite when socat delivered nothing. 300000 datagrams/s
    // against socat's 200000 prints 1.50.
    std::printf("  %-20s %10.0f datagrams/s  %5.1f%% lost  %5.2f × socat  %lld out of order\n", name,
                r->packetsPerSecond, r->lostPercent, r->packetsPerSecond / std::max(1.0, socat->packetsPerSecond),
                static_cast<long long>(r->outOfOrder));
  }

  // The same load through each path, to one receiver.
  e2e::BlastReceiver receiver;
  // The receiver exists before the forwarders because its port is part of their fixed target.
  const std::string sink = fmt::format("127.0.0.1:{}", receiver.Port());
  // These ports are probed as datagram ports, since a port that is free for TCP may still be taken
  // for UDP.
  uint16_t blastSocat = FreeLoopbackPort(SOCK_DGRAM), blastForward = FreeLoopbackPort(SOCK_DGRAM),
           blastSocks = FreeLoopbackPort(SOCK_DGRAM);
  PeerProcess socatBlast;
  auto forward = listener::tunnel::NewUDP(fmt::format("127.0.0.1:{}", blastForward), sink, "", tunnel::Tunnel(), {});
  auto socks = listener::socks::NewUDP(fmt::format("127.0.0.1:{}", blastSocks), tunnel::Tunnel(), {});
  if (!socatBlast.Start({"/usr/bin/socat", fmt::format("UDP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", blastSocat),
                         "UDP:" + sink}) ||
      !forward.ok() || !socks.ok()) {
    std::fprintf(stderr, "the datagram load's forwarders did not start\n");
    return 1;
  }
  // socat is up once its port is bound.
  for (int i = 0; i < 100 && port_block::Bindable(blastSocat, SOCK_DGRAM); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("UDP, one sender at full speed, %d-byte datagrams, %d s per path (received datagrams)\n", length,
              seconds);
  // Zero means that no reference has been measured yet; socat runs first and sets it.
  double socatRate = 0;
  // The third value is the destination port for SOCKS5 and 0 for the plain forwards. A forward has
  // its target built in, but a SOCKS5 datagram has to name its destination itself. The zeros are
  // typed uint16_t so that the tuple type also fits receiver.Port().
  for (auto [name, port, socksTo] : {std::tuple{"socat", blastSocat, uint16_t(0)},
                                     {"core UDP forward", blastForward, uint16_t(0)},
                                     {"core SOCKS5 UDP", blastSocks, receiver.Port()}}) {
    auto r = e2e::Blast(receiver, port, seconds, size_t(length), socksTo);
    if (socatRate == 0) socatRate = r.receivedPerSecond;
    // The ratio compares received datagrams, not sent ones: a sender at full speed can outrun a
    // path, and what it sends says nothing about what got through.
    std::printf("  %-20s %10.0f datagrams/s  (%10.0f sent/s)  %5.2f × socat  %llu reordered\n", name,
                r.receivedPerSecond, r.sentPerSecond, r.receivedPerSecond / std::max(1.0, socatRate),
                static_cast<unsigned long long>(r.reordered));
  }
  (void)(*forward)->Close();
  (void)(*socks)->Close();
  (void)(*tcp)->Close();
  (void)(*udp)->Close();
  return 0;
}
