// 1 GiB from nginx on loopback with curl through the core's mixed port over
// TUIC version 5 (bbr, cubic) to our TUIC server in a peer process of its
// own (krav_e2e_tuic_peer), beside the direct download and ngtcp2's
// examples (gtlsclient fetching 1 GiB from gtlsserver), in one run. Prints
// each path's rate and CPU seconds per GiB (the core's, the peer's; the
// examples' client and server), and the ratios to the examples.
//
//   build/bench/e2e/krav_e2e_tuic [MiB, default 1024] [runs, default 3]
//   (KRAV_E2E_TUIC_CC=bbr or cubic: that controller alone; KRAV_E2E_TUIC_PEER_CC:
//   another one for the peer, to tell the sender's part from the receiver's)
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/tuic.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "testing/certs.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Times three ways of fetching one file: curl straight from nginx, gtlsclient from gtlsserver, and
// curl through the core's mixed port, where a TUIC adapter carries the bytes to a peer process.
// The core runs inside this process, so its CPU is this process's own, while the servers' is read
// from their process groups. For each controller a Peer must start first, since the adapter needs
// its port and its CA; the adapter then enters the proxy table as GLOBAL. The examples run before
// the controllers because each controller's ratios divide by their figures.
extern char** environ;

namespace {

using namespace krav;
using namespace krav::testsupport;
using e2e::Cpu;
using e2e::GroupCpu;
using e2e::SelfCpu;

// Handed both to the peer's command line and to the adapter's JSON, so the two ends agree.
const char* kUuid = "9f0c3a41-1234-4abc-9d01-23456789abcd";
const char* kPassword = "bench-password";

// Seconds for the whole transfer; main divides the CPU figures by the GiB moved.
struct Examples {
  double seconds = 0, clientCpu = 0, serverCpu = 0;
};

// ngtcp2's examples: gtlsclient fetches the file from gtlsserver.
std::optional<Examples> RunExamples(const TempDir& dir, size_t bytes) {
  auto ca = MakeCert("krav bench quic ca", "", true, nullptr);
  auto leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  WriteFile(dir / "cert.pem", leaf.certPem);
  WriteFile(dir / "key.pem", leaf.keyPem);
  uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  PeerProcess server;
  if (!server.Start({"/usr/sbin/gtlsserver", "-q", "-d", (dir / "www").string(), "127.0.0.1", std::to_string(port),
                     (dir / "key.pem").string(), (dir / "cert.pem").string()}))
    return std::nullopt;
  // While the port can still be bound, the server has not taken it. The wait ends after 250 x 20
  // ms, 5 s, and the client is then run regardless.
  for (int i = 0; i < 250 && port_block::Bindable(port, SOCK_DGRAM); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Taken once the server is up, so its start is not counted as transfer cost.
  double serverBefore = e2e::GroupCpuSeconds(server.Pid());
  std::vector<std::string> args = {"/usr/bin/gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                                   "--exit-on-all-streams-close", "127.0.0.1", std::to_string(port),
                                   "https://127.0.0.1:" + std::to_string(port) + "/big"};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list ends with a null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "client.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The clock starts before the spawn, so the client's process start and handshake count too.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  // wait4 gives the usage of this one child, apart from curl's or nginx's.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Examples r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  r.clientCpu = s(ru.ru_utime) + s(ru.ru_stime);
  r.serverCpu = e2e::GroupCpuSeconds(server.Pid()) - serverBefore;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "gtlsclient failed (see %s)\n", (dir / "client.log").c_str());
    return std::nullopt;
  }
  return r;
}

// The peer process, listening once its port file is there.
struct Peer {
  PeerProcess process;
  uint16_t port = 0;
  bool Start(const TempDir& dir, const std::string& congestion) {
    auto d = dir / ("peer-" + congestion);
    std::filesystem::create_directories(d);
    if (!process.Start({KRAV_TUIC_PEER, d.string(), kUuid, kPassword, congestion}, (d / "log").string())) return false;
    // Waits up to 500 x 10 ms, 5 s. The peer writes ca.pem before it renames port into place, so
    // once port exists both can be read whole.
    for (int i = 0; i < 500 && !std::filesystem::exists(d / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(d / "port")) return false;
    port = uint16_t(std::stoi(ReadFile(d / "port")));
    // The reset comes before the add, so that this peer's CA is the one in place when its adapter
    // is made.
    component::ca::ResetCertificate();
    return component::ca::AddCertificate(ReadFile(d / "ca.pem")).ok();
  }
};

// Goes through the JSON decoder instead of filling the option by hand. The sni is localhost
// although the server is dialled by address. Null after a printed message when decoding or
// creation fails.
std::shared_ptr<adapter::outbound::Tuic> MakeAdapter(uint16_t port, const std::string& congestion) {
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","server":"127.0.0.1","port":{},"sni":"localhost","uuid":"{}",)"
                  R"("password":"{}","congestion-controller":"{}"}})",
                  port, kUuid, kPassword, congestion));
  adapter::outbound::TuicOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return nullptr;
  }
  auto r = adapter::outbound::NewTuic(option);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return nullptr;
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // 1024 << 20 is 1073741824 bytes, which makes gib 1.0; with 256 MiB gib is 0.25, so 0.5 s of CPU
  // prints as 2.00 per GiB.
  const size_t size = mib << 20;
  if (const char* t = std::getenv("KRAV_E2E_THREADS")) runtime::Start(static_cast<unsigned>(std::atoi(t)));
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx", "/usr/sbin/gtlsserver", "/usr/bin/gtlsclient"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  log::SetLevel(log::LogLevel::SILENT);
  TempDir dir("krav-e2e-tuic");
  std::filesystem::create_directories(dir / "www");
  {
    // A sparse file: nginx (and gtlsserver) send it from the page cache.
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  e2e::Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";
  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string mixedAddr = mixed->Address();
  // Global mode sends connections to the table's GLOBAL entry, so no rules are needed.
  tunnel::SetMode(TunnelMode::Global);
  const double gib = static_cast<double>(size) / (1 << 30);

  std::printf("%zu MiB from nginx on loopback with curl through TUIC v5, best of %d\n", mib, runs);
  std::printf("%-36s %10s %12s %10s\n", "path", "MB/s", "core CPU/GiB", "peer CPU/GiB");
  // The '*' keeps curl off a proxy set in the environment.
  auto direct = e2e::CurlDownload(url, "--noproxy '*'", size);
  if (direct) std::printf("%-36s %10.0f\n", "direct", double(size) / *direct / 1e6);

  // Empty on failure: the run goes on, and the ratio lines are left out.
  auto ex = RunExamples(dir, size);
  if (ex)
    std::printf("%-36s %10.0f %12.2f %10.2f  (client, server)\n", "gtlsclient <- gtlsserver",
                double(size) / ex->seconds / 1e6, ex->clientCpu / gib, ex->serverCpu / gib);
  else
    std::printf("%-36s %10s\n", "gtlsclient <- gtlsserver", "failed");

  // KRAV_E2E_TUIC_CC=bbr (or cubic) runs one controller alone, to profile it.
  std::vector<std::string> controllers = {"bbr", "cubic"};
  if (const char* only = std::getenv("KRAV_E2E_TUIC_CC")) controllers = {only};
  for (const std::string& ccName : controllers) {
    const char* cc = ccName.c_str();
    Peer peer;
    std::string name = fmt::format("core tuic v5 {}", cc);
    const char* peerCc = std::getenv("KRAV_E2E_TUIC_PEER_CC");
    // A peer that fails costs only this controller its row; a failed adapter below ends the whole
    // program.
    if (!peer.Start(dir, peerCc ? peerCc : cc)) {
      std::printf("%-36s %10s (peer did not start)\n", name.c_str(), "failed");
      continue;
    }
    auto a = MakeAdapter(peer.port, cc);
    if (!a) return 1;
    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    table["GLOBAL"] = adapter::NewProxy(a);
    tunnel::UpdateProxies(table, {});
    std::optional<double> best;
    double bestCore = 0, bestPeer = 0;
    for (int i = 0; i < runs; ++i) {
      // Both counters run on from earlier runs, so each run is charged the difference.
      Cpu before = SelfCpu();
      Cpu peerBefore = GroupCpu(peer.process.Pid());
      auto s = e2e::CurlDownload(url, "--socks5 " + mixedAddr, size, 600);
      double core = SelfCpu().Total() - before.Total();
      double peerCpu = GroupCpu(peer.process.Pid()).Total() - peerBefore.Total();
      // The CPU figures belong to the fastest run and are not minima of their own: with 1.2, 0.9
      // and 1.0 s, all three values come from the second.
      if (s && (!best || *s < *best)) {
        best = s;
        bestCore = core;
        bestPeer = peerCpu;
      }
    }
    // Takes the adapter out of the tunnel before the peer goes; a, declared after peer, is also
    // destroyed before it.
    tunnel::UpdateProxies({}, {});
    if (!best) {
      std::printf("%-36s %10s\n", name.c_str(), "failed");
      continue;
    }
    double rate = double(size) / *best / 1e6;
    std::printf("%-36s %10.0f %12.2f %10.2f\n", name.c_str(), rate, bestCore / gib, bestPeer / gib);
    // Both paths move the same size, so throughput is a ratio of times: 2.0 s for the examples
    // against 2.5 s here gives 0.80. For CPU, 1.5 s against 1.2 s gives 1.25.
    if (ex)
      std::printf("  ratio to the examples: throughput %.2f (goal >= 0.6), core CPU %.2f of gtlsclient's (goal <= 1.5)\n",
                  ex->seconds / *best, (bestCore / gib) / (ex->clientCpu / gib));
    // Shows this row before the next controller starts, even when the output goes to a file or
    // pipe.
    std::fflush(stdout);
  }
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
