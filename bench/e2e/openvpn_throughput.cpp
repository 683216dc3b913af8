// OpenVPN throughput, one run (root): iperf3 through a forward of this core
// to its openvpn adapter, against Debian's openvpn as the client in a
// namespace of its own, both to the same openvpn server (AES-256-GCM, over
// UDP and then over TCP) whose tunnel address runs iperf3 -s; and iperf3
// directly over the veth. Prints each path's rate, its ratio to the openvpn
// client's, and the CPU seconds per GiB of the core (this process) and of
// the openvpn client.
//
//   build/bench/e2e/krav_e2e_openvpn [seconds per run, default 5]
//   (KRAV_E2E_PROTO=udp|tcp one transport only, KRAV_E2E_STREAMS=N parallel
//   iperf3 streams, KRAV_E2E_LOG=1 the core's log, KRAV_E2E_PATH=text only the
//   paths whose name holds it)
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/openvpn.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "listener/tunnel/tunnel.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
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

const std::string kSrv = "kvovsrv" + std::to_string(::getpid());
const std::string kCli = "kvovcli" + std::to_string(::getpid());

std::string In(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }

// openvpn with conf in ns; up once dev carries addr.
bool StartOpenVPN(PeerProcess& p, const std::string& ns, const std::filesystem::path& conf, const std::string& dev,
                  const std::string& addr) {
  if (!p.Start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/openvpn", "--config", conf.string()},
               conf.string() + ".log"))
    return false;
  for (int i = 0; i < 500; ++i) {
    if (RunCommand(In(ns, "ip -4 addr show dev " + dev), 5).out.find(addr) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "openvpn did not come up:\n%s\n", ReadFile(conf.string() + ".log").c_str());
  return false;
}

void Cleanup() {
  for (const auto& ns : {kSrv, kCli}) RemoveNamespace(ns);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  for (const char* p : {"/usr/bin/iperf3", "/usr/sbin/openvpn"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  if (!EnterOwnNetns()) {
    std::fprintf(stderr, "needs root and network namespaces\n");
    return 1;
  }
  TempDir dir("krav-e2e-ovpn");
  const auto d = dir.path();
  auto ca = MakeCert("bench CA", "", true, nullptr);
  auto server = MakeCert("server", "", false, &ca);
  auto client = MakeCert("client", "", false, &ca);
  WriteFile(d / "ca.pem", ca.certPem);
  WriteFile(d / "server.pem", server.certPem);
  WriteFile(d / "server.key", server.keyPem);
  WriteFile(d / "client.pem", client.certPem);
  WriteFile(d / "client.key", client.keyPem);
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
  PeerProcess iperf;
  ok = ok && iperf.Start({"/usr/sbin/ip", "netns", "exec", kSrv, "/usr/bin/iperf3", "-s"});
  if (!ok) {
    Cleanup();
    return 1;
  }
  // KRAV_E2E_LOG=1 keeps the core's log (debugging a failed path).
  if (!std::getenv("KRAV_E2E_LOG")) log::SetLevel(log::LogLevel::SILENT);
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Global);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});

  int n = 0;
  const char* only = std::getenv("KRAV_E2E_PROTO");
  // KRAV_E2E_STREAMS=N: N parallel iperf3 streams (a window-bound path
  // shows by scaling).
  const std::string streams = std::getenv("KRAV_E2E_STREAMS") ? fmt::format(" -P {}", std::getenv("KRAV_E2E_STREAMS")) : "";
  for (const char* proto : {"udp", "tcp"}) {
    ++n;
    if (only && std::string(only) != proto) continue;
    const std::string sdev = fmt::format("ovbs{}", n), cdev = fmt::format("ovbc{}", n);
    const std::string tunAddr = fmt::format("10.9.{}.1", n);
    const int port = 1194 + n;
    WriteFile(d / fmt::format("server{}.conf", n),
              fmt::format("dev {0}\ndev-type tun\nproto {1}\nport {2}\ntopology subnet\nserver 10.9.{3}.0 "
                          "255.255.255.0\nca {4}/ca.pem\ncert {4}/server.pem\nkey {4}/server.key\ndh none\n"
                          "data-ciphers AES-256-GCM\nduplicate-cn\nverb 1\n",
                          sdev, std::string(proto) == "tcp" ? "tcp4-server" : "udp4", port, n, d.string()));
    WriteFile(d / fmt::format("client{}.conf", n),
              fmt::format("client\ndev {0}\ndev-type tun\nproto {1}\nremote 10.252.0.2 {2}\nnobind\n"
                          "ca {3}/ca.pem\ncert {3}/client.pem\nkey {3}/client.key\ndata-ciphers AES-256-GCM\n"
                          "verb 1\n",
                          cdev, std::string(proto) == "tcp" ? "tcp4-client" : "udp4", port, d.string()));
    PeerProcess ovServer, ovClient;
    if (!StartOpenVPN(ovServer, kSrv, d / fmt::format("server{}.conf", n), sdev, tunAddr) ||
        !StartOpenVPN(ovClient, kCli, d / fmt::format("client{}.conf", n), cdev, fmt::format("10.9.{}.", n))) {
      Cleanup();
      return 1;
    }
    adapter::outbound::OpenVPNOption o;
    o.Name = "ovpn";
    o.Server = "10.251.0.2";
    o.Port = port;
    o.Proto = proto;
    o.Cipher = "AES-256-GCM";
    o.CA = ca.certPem;
    o.Cert = client.certPem;
    o.Key = client.keyPem;
    auto ov = adapter::outbound::NewOpenVPN(o);
    if (!ov.ok()) {
      std::fprintf(stderr, "adapter: %s\n", ov.error().Message().c_str());
      Cleanup();
      return 1;
    }
    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    table["GLOBAL"] = adapter::NewProxy(*ov);
    tunnel::UpdateProxies(table, {});
    uint16_t corePort = FreeLoopbackPort();
    auto tcp = listener::tunnel::New(fmt::format("127.0.0.1:{}", corePort), tunAddr + ":5201", "", tunnel::Tunnel(), {});
    if (!tcp.ok()) {
      std::fprintf(stderr, "forward: %s\n", tcp.error().Message().c_str());
      Cleanup();
      return 1;
    }
    (void)Iperf("127.0.0.1", corePort, 1, false, 0);
    struct Path {
      const char* name;
      std::string host, prefix;
      uint16_t port;
      std::function<double()> cpu;
    };
    const pid_t clientPid = ovClient.Pid();
    std::vector<Path> paths = {
        {"openvpn client", tunAddr, "ip netns exec " + kCli + " ", 5201,
         [clientPid] { return e2e::GroupCpuSeconds(clientPid); }},
        {"core openvpn", "127.0.0.1", "", corePort, [] { return e2e::CpuSeconds(); }},
        {"direct over veth", "10.251.0.2", "", 5201, nullptr},
    };
    std::printf("AES-256-GCM over %s, iperf3 TCP %d s per path\n", proto, seconds);
    std::optional<Rate> ref;
    double refCpuPerGiB = 0;
    for (const auto& p : paths) {
      // KRAV_E2E_PATH=text: only the paths whose name holds it (profiling one).
      if (const char* only = std::getenv("KRAV_E2E_PATH"); only && std::string(p.name).find(only) == std::string::npos) continue;
      double before = p.cpu ? p.cpu() : 0;
      // Over TCP the previous run's queued bytes keep iperf3's server busy
      // for a while after its client ended.
      auto r = Iperf(p.host, p.port, seconds, false, 0, p.prefix, streams);
      for (int i = 0; i < 20 && !r; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        before = p.cpu ? p.cpu() : 0;
        r = Iperf(p.host, p.port, seconds, false, 0, p.prefix, streams);
      }
      double cpu = p.cpu ? p.cpu() - before : 0;
      if (!r) {
        std::printf("  %-18s failed\n", p.name);
        continue;
      }
      double gib = r->bitsPerSecond / 8 * seconds / (1024.0 * 1024 * 1024);
      double cpuPerGiB = p.cpu && gib > 0 ? cpu / gib : 0;
      if (!ref) {
        ref = r;
        refCpuPerGiB = cpuPerGiB;
      }
      std::printf("  %-18s %8.3f Gbit/s  %5.2f x openvpn", p.name, r->bitsPerSecond / 1e9,
                  r->bitsPerSecond / std::max(1.0, ref->bitsPerSecond));
      if (p.cpu)
        std::printf("  CPU %.2f s/GiB (%.2f x openvpn)", cpuPerGiB, refCpuPerGiB > 0 ? cpuPerGiB / refCpuPerGiB : 0);
      std::printf("\n");
    }
    (void)(*tcp)->Close();
    (void)(*ov)->Close();
    tunnel::UpdateProxies({}, {});
    ovClient.Stop();
    ovServer.Stop();
  }
  iperf.Stop();
  Cleanup();
  return 0;
}
