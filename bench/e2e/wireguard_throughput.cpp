// WireGuard throughput, one run (root): iperf3 TCP and UDP through a forward
// of this core to its wireguard adapter, against Debian's wireguard-go as the
// client in a namespace of its own, both to one wireguard-go server whose
// tunnel address runs iperf3 -s; and iperf3 directly over the veth. Prints
// each path's rate, its ratio to wireguard-go's, and the CPU seconds per GiB
// of the core (this process) and of the wireguard-go client.
//
//   build/bench/e2e/krav_e2e_wireguard [seconds per run, default 5] [UDP datagram bytes, default 1200]
//   (KRAV_E2E_PROTO=udp|tcp one transport only, KRAV_E2E_PATH=text only the paths
//   whose name holds it)
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/wireguard.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "listener/tunnel/tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/server_netns.hpp"
#include "tunnel/tunnel.hpp"

#include "e2e.hpp"
#include "iperf.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace krav;
using namespace krav::testsupport;
using krav::e2e::Iperf;
using krav::e2e::Rate;

// The pid in both names keeps them apart from those of another run on the same machine.
const std::string kSrv = "kvwgsrv" + std::to_string(::getpid());
const std::string kCli = "kvwgcli" + std::to_string(::getpid());

// Prefixes a command so that it runs inside the namespace. In a shell pipeline the prefix covers
// the first command alone, which is enough for ss piped into grep.
std::string In(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }
// Tool output ends in a newline, which would break the command lines that the keys are pasted
// into.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
struct Keys {
  std::string priv, pub;
};
// Makes a key pair with the wg tool. wg pubkey reads the private key from standard input, hence
// the shell and its pipe. Keys are base64, so they hold no quote that could end the quoted
// command.
Keys NewKeys() {
  Keys k;
  k.priv = Trim(RunCommand("wg genkey", 5).out);
  k.pub = Trim(RunCommand("sh -c 'echo " + k.priv + " | wg pubkey'", 5).out);
  return k;
}

// wireguard-go on dev in ns, up with the address; false when it did not come.
bool StartWg(PeerProcess& p, const std::string& ns, const std::string& dev, const std::string& keyFile,
             const std::string& rest, const std::string& addr) {
  // The order is fixed: the device must exist before wg can configure it, and it gets its key,
  // peers and address before it goes up. wg set takes the private key as a file path, and the rest
  // continues the same command line. The first step that fails ends the chain.
  return StartWireGuardGo(p, ns, dev) && Step(In(ns, "wg set " + dev + " private-key " + keyFile + " " + rest)) &&
         Step(In(ns, "ip addr add " + addr + " dev " + dev)) && Step(In(ns, "ip link set " + dev + " up"));
}

// Has to run on the exits after the namespaces are made, as named namespaces outlive the process.
// It covers both names, even if setup stopped after the first.
void Cleanup() {
  for (const auto& ns : {kSrv, kCli}) RemoveNamespace(ns);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int length = argc > 2 ? std::atoi(argv[2]) : 1200;
  for (const char* p : {"/usr/bin/iperf3", "/usr/bin/wireguard-go", "/usr/bin/wg"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  // Comes before any thread, child process or interface is made, because new threads and children
  // inherit the network namespace of their creator.
  if (!EnterOwnNetns()) {
    std::fprintf(stderr, "needs root and network namespaces\n");
    return 1;
  }
  TempDir dir("krav-e2e-wg");
  // The core and the wireguard-go client are two separate peers of the server, so both tunnels can
  // stay up through the whole run.
  Keys server = NewKeys(), core = NewKeys(), client = NewKeys();
  // Files for the two wireguard-go devices. The core's private key needs none, as it goes into the
  // adapter's options as text.
  WriteFile(dir.path() / "server.key", server.priv + "\n");
  WriteFile(dir.path() / "client.key", client.priv + "\n");
  // This process <-veth-> server ns <-veth-> client ns.
  bool ok = Step("ip netns add " + kSrv) && Step("ip netns add " + kCli) &&
            Step("ip link add kv-e2ec type veth peer name kv-e2es") && Step("ip link set kv-e2es netns " + kSrv) &&
            Step("ip addr add 10.251.0.1/24 dev kv-e2ec") && Step("ip link set kv-e2ec up") &&
            Step(In(kSrv, "ip link set lo up")) && Step(In(kSrv, "ip addr add 10.251.0.2/24 dev kv-e2es")) &&
            Step(In(kSrv, "ip link set kv-e2es up")) && Step("ip link add kv-e2ek type veth peer name kv-e2el") &&
            Step("ip link set kv-e2ek netns " + kCli) && Step("ip link set kv-e2el netns " + kSrv) &&
            Step(In(kCli, "ip link set lo up")) && Step(In(kCli, "ip addr add 10.252.0.1/24 dev kv-e2ek")) &&
            Step(In(kCli, "ip link set kv-e2ek up")) && Step(In(kSrv, "ip addr add 10.252.0.2/24 dev kv-e2el")) &&
            Step(In(kSrv, "ip link set kv-e2el up"));
  PeerProcess wgServer, wgClient, iperf;
  ok = ok &&
       StartWg(wgServer, kSrv, "wge2es", (dir.path() / "server.key").string(),
               "listen-port 51820 peer " + core.pub + " allowed-ips 10.9.0.2/32 peer " + client.pub +
                   " allowed-ips 10.9.0.3/32",
               "10.9.0.1/24") &&
       StartWg(wgClient, kCli, "wge2ec", (dir.path() / "client.key").string(),
               "peer " + server.pub + " endpoint 10.252.0.2:51820 allowed-ips 10.9.0.0/24", "10.9.0.3/24") &&
       iperf.Start({"/usr/sbin/ip", "netns", "exec", kSrv, "/usr/bin/iperf3", "-s"});
  // Stands for the interface steps as well as the peers, since the && chains carry the first
  // failure down to here.
  if (!ok) {
    std::fprintf(stderr, "namespaces or wireguard-go peers did not come up\n");
    Cleanup();
    return 1;
  }
  // Up to 250 waits of 20 ms, about 5 s plus the time of the checks, until iperf3 listens on its
  // port.
  for (int i = 0; i < 250 && !testsupport::Sh(In(kSrv, "ss -ltn | grep -q :5201")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  log::SetLevel(log::LogLevel::SILENT);
  adapter::outbound::WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "10.251.0.2";
  o.Peer.Port = 51820;
  o.Peer.PublicKey = server.pub;
  o.PrivateKey = core.priv;
  // Must equal the address in the server's allowed-ips for the core's key, or WireGuard drops the
  // packets.
  o.Ip = "10.9.0.2";
  o.UDP = true;
  o.MTU = 1420;  // as wireguard-go's own device
  auto wg = adapter::outbound::NewWireGuard(o);
  if (!wg.ok()) {
    std::fprintf(stderr, "adapter: %s\n", wg.error().Message().c_str());
    Cleanup();
    return 1;
  }
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  // With global mode set below, what enters the two forwards leaves through the WireGuard adapter.
  table["GLOBAL"] = adapter::NewProxy(*wg);
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Global);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  // One number for both forwards. iperf3 opens a TCP control connection even for a UDP test and
  // sends the datagrams to the same port, so TCP and UDP must be forwarded side by side; their
  // port spaces are separate, so they do not collide.
  uint16_t corePort = FreeLoopbackPort();
  std::string listen = fmt::format("127.0.0.1:{}", corePort);
  auto tcp = listener::tunnel::New(listen, "10.9.0.1:5201", "", tunnel::Tunnel(), {});
  auto udp = listener::tunnel::NewUDP(listen, "10.9.0.1:5201", "", tunnel::Tunnel(), {});
  if (!tcp.ok() || !udp.ok()) {
    std::fprintf(stderr, "forward: %s\n", (!tcp.ok() ? tcp.error() : udp.error()).Message().c_str());
    Cleanup();
    return 1;
  }
  // Both tunnels hand-shake before the runs.
  for (int i = 0; i < 100 && !testsupport::Sh(In(kCli, "ping -c 1 -W 1 10.9.0.1")); ++i) {
  }
  (void)Iperf("127.0.0.1", corePort, 1, false, 0);

  // One way to reach the iperf3 server. The prefix moves the iperf3 client into a namespace and is
  // empty when it runs in this process's own; a null cpu leaves out the CPU columns.
  struct Path {
    const char* name;
    std::string host, prefix;
    uint16_t port;
    std::function<double()> cpu;
  };
  const pid_t wgPid = wgClient.Pid();
  // wireguard-go stands first because the first result becomes the reference for the rows after
  // it. Its client has to run in the namespace that holds its device, while the core is reached
  // through the forward on loopback.
  std::vector<Path> paths = {
      {"wireguard-go client", "10.9.0.1", "ip netns exec " + kCli + " ", 5201,
       [wgPid] { return e2e::GroupCpuSeconds(wgPid); }},
      {"core wireguard", "127.0.0.1", "", corePort, [] { return e2e::CpuSeconds(); }},
      {"direct over veth", "10.251.0.2", "", 5201, nullptr},
  };
  const char* only = std::getenv("KRAV_E2E_PROTO");
  for (bool isUdp : {false, true}) {
    if (only && std::string(only) != (isUdp ? "udp" : "tcp")) continue;
    if (isUdp) std::printf("UDP, iperf3 -b 0 -l %d, %d s per path (received)\n", length, seconds);
    else std::printf("TCP, iperf3 %d s per path\n", seconds);
    // Reset for each transport, so UDP rows are compared with the UDP reference and not with
    // TCP's.
    std::optional<Rate> ref;
    double refCpuPerGiB = 0;
    for (const auto& p : paths) {
      // KRAV_E2E_PATH=text: only the paths whose name holds it (profiling one).
      if (const char* only = std::getenv("KRAV_E2E_PATH"); only && std::string(p.name).find(only) == std::string::npos) continue;
      // The counter has run since the process started, so set-up and earlier paths are taken off
      // by subtraction.
      double before = p.cpu ? p.cpu() : 0;
      auto r = Iperf(p.host, p.port, seconds, isUdp, length, p.prefix);
      double cpu = p.cpu ? p.cpu() - before : 0;
      if (!r) {
        std::printf("  %-22s failed\n", p.name);
        continue;
      }
      // Volume from the rate and the asked duration: 8 Gbit/s for 5 s is 5e9 bytes, or 4.66 GiB,
      // and 7 CPU s spent on it come to 1.50 s/GiB. The next line avoids dividing by a volume of
      // zero.
      double gib = r->bitsPerSecond / 8 * seconds / (1024.0 * 1024 * 1024);
      double cpuPerGiB = p.cpu && gib > 0 ? cpu / gib : 0;
      if (!ref) {
        ref = r;
        refCpuPerGiB = cpuPerGiB;
      }
      std::printf("  %-22s %8.3f Gbit/s", p.name, r->bitsPerSecond / 1e9);
      if (isUdp) std::printf(" %9.0f datagrams/s %5.1f%% lost", r->packetsPerSecond, r->lostPercent);
      // The lower bound of 1 bit/s keeps a reference that received nothing from causing a division
      // by zero.
      std::printf("  %5.2f x wireguard-go", r->bitsPerSecond / std::max(1.0, ref->bitsPerSecond));
      // The ratio prints as 0 when the reference has no CPU figure to divide by.
      if (p.cpu)
        std::printf("  CPU %.2f s/GiB (%.2f x wireguard-go)", cpuPerGiB,
                    refCpuPerGiB > 0 ? cpuPerGiB / refCpuPerGiB : 0);
      std::printf("\n");
    }
  }
  (void)(*tcp)->Close();
  (void)(*udp)->Close();
  (void)(*wg)->Close();
  // The processes stop before Cleanup removes the namespaces they run in, and the core's forwards
  // and adapter are closed before their peer goes away.
  wgClient.Stop();
  wgServer.Stop();
  iperf.Stop();
  Cleanup();
  return 0;
}
