// 1 GiB from nginx on loopback with curl through the core's mixed port: the
// hysteria2 adapter to our server half without obfuscation, with Salamander
// and with Gecko, beside the tuic adapter (v5, bbr) to our TUIC server and
// the hysteria adapter (version 1, `up`/`down` 2000 Mbps, no obfs) to our
// test server, all the servers in one process of their own, in one run.
//
//   build/bench/e2e/krav_e2e_hysteria2 [size in MiB, default 1024] [runs, default 3]
//
// Prints the best throughput per path with its ratio to TUIC's, and the
// core's CPU seconds per GiB (this process: the adapters, the mixed port)
// with its ratio to the plain Hysteria2 run. KRAV_E2E_DEBUG_LOG=1 turns on
// the debug log of both processes.
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/hysteria.hpp"
#include "adapter/outbound/hysteria2.hpp"
#include "adapter/outbound/tuic.hpp"
#include "adapter/proxy.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "common/structure/value.hpp"
#include "common/utils/uuid.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/files.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tuic_server.hpp"
#include "transport/hysteria2/hop.hpp"
#include "transport/hysteria2/server.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;
using namespace krav::e2e;
namespace h2 = krav::transport::hysteria2;
namespace quic = krav::transport::quic;

// The program runs as both client and server from one binary, so these credentials are compiled
// into both sides and cannot drift apart. They are pasted unescaped into the JSON of the adapters
// below, so they must not contain quotes or backslashes.
const std::string kPassword = "bench-hysteria2-pw";
const std::string kObfs = "bench-obfs-pw";
const char* kTuicUuid = "9f0c3a41-1234-4abc-9d01-23456789abcd";
const std::string kTuicPassword = "bench-tuic-pw";
const std::string kHyAuth = "bench-hysteria-auth";
// Bits are turned into bytes: 2,000,000,000 / 8 = 250,000,000 bytes per second. It has to match
// the "2000 Mbps" strings in newHysteria.
constexpr uint64_t kHyRate = 2000'000'000 / 8;  // 2000 Mbps

// A file that cannot be opened comes back as an empty string, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs once per listener. The shared pointers are taken by value, so the coroutine's frame keeps
// listener and server alive while it is suspended. Serve is not awaited, so the loop goes straight
// back to Accept; the first Accept error ends it.
awaitable<void> acceptLoop(quic::ListenerPtr l, h2::ServerPtr srv) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c.ok()) co_return;
    srv->Serve(*c);
  }
}

// The server process. argv holds the directory at 2, the three Hysteria2 ports at 3 to 5 and
// nginx's port at 6, in the order main passes them. It returns 1 when a checked setup step fails
// and otherwise never returns; main learns that it is ready from the "ports" file.
int serve(char** argv) {
  const std::string dir = argv[2];
  const uint16_t ports[3] = {uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])),
                             uint16_t(std::atoi(argv[5]))};
  const uint16_t src = uint16_t(std::atoi(argv[6]));  // nginx
  log::SetLevel(std::getenv("KRAV_E2E_DEBUG_LOG") ? log::LogLevel::DEBUG : log::LogLevel::SILENT);
  h2::ServerOptions o;
  o.Users = {{kPassword, "bench"}};
  uint16_t srcPort = src;
  // The destination the client asked for is ignored: each dial goes to nginx on loopback, whatever
  // host and port came with the request.
  o.DialTCP = [srcPort](ContextPtr, std::string, std::string) -> awaitable<Result<StreamConnPtr>> {
    AddrPort to{IpAddr::V4(127, 0, 0, 1), srcPort};  // named: gcc 12 frees a temporary twice here
    auto c = co_await net::socket::TcpConn::Connect(to);
    if (!c.ok()) co_return c.error();
    co_return StreamConnPtr(*c);
  };
  auto srv = std::make_shared<h2::Server>(o);
  std::vector<quic::ListenerPtr> keep;
  for (int k = 0; k < 3; ++k) {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), ports[k]}, &runtime::NextLane());
    if (!u.ok()) return 1;
    DatagramConnPtr pc = *u;
    if (k == 1) pc = h2::NewObfsConn(pc, h2::NewSalamanderObfs(kObfs));
    if (k == 2) pc = h2::NewObfsConn(pc, h2::NewGeckoObfs(kObfs, {512, 1200}));
    quic::Listener::Options lo;
    lo.CertificatePEM = readFile(dir + "/leaf.pem");
    lo.KeyPEM = readFile(dir + "/key.pem");
    lo.ALPN = {"h3"};
    lo.Transport = h2::ServerQuicConfig();
    auto l = quic::Listener::Listen(pc, lo);
    if (!l.ok()) return 1;
    keep.push_back(*l);
    Spawn(acceptLoop(*l, srv), "bench accept");
  }
  // TUIC v5 and Hysteria v1 beside them, their ports and CAs in files.
  testsupport::DirectTuicServer::Options to;
  // The server takes the UUID as raw bytes, while the client's option carries the text form of the
  // same constant.
  auto id = utils::UUID::Parse(kTuicUuid);
  if (!id.ok()) return 1;
  to.uuid = id->bytes;
  to.password = kTuicPassword;
  testsupport::DirectTuicServer tuic(to);
  if (!tuic.ok()) return 1;
  testsupport::HysteriaServer::Options ho;
  ho.Auth = kHyAuth;
  ho.SendBps = ho.RecvBps = kHyRate;
  ho.Brutal = true;
  testsupport::HysteriaServer hy(ho);
  std::filesystem::path d = dir;
  WriteFile(d / "tuic-ca.pem", tuic.ca.certPem);
  WriteFile(d / "hy1-ca.pem", hy.ca.certPem);
  // Renamed into place: the client starts once it is there.
  WriteFile(d / "ports.tmp", fmt::format("{} {}", tuic.port, hy.port));
  // A rename within one directory is atomic, so main never reads a half-written port pair. The CA
  // files are written before it because main reads them as soon as "ports" exists.
  std::filesystem::rename(d / "ports.tmp", d / "ports");
  // The servers and listeners are locals of this function, so returning would destroy them. The
  // process stays here until it is ended from outside.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Builds the adapter from JSON text through ProxyDecoder instead of filling the option by hand. A
// decoding or construction error gives null, which main reports as "no adapter". The doubled
// braces are fmt's escape for literal ones.
std::shared_ptr<adapter::outbound::Base> newTuic(uint16_t port) {
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","server":"127.0.0.1","port":{},"sni":"localhost","uuid":"{}",)"
                  R"("password":"{}","congestion-controller":"bbr"}})",
                  port, kTuicUuid, kTuicPassword));
  adapter::outbound::TuicOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) return nullptr;
  auto a = adapter::outbound::NewTuic(option);
  return a.ok() ? *a : nullptr;
}

// Works as newTuic does. auth-str has to equal the server's Auth, and up and down state the rate
// the server is given as kHyRate.
std::shared_ptr<adapter::outbound::Base> newHysteria(uint16_t port) {
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","type":"hysteria","server":"127.0.0.1","port":{},"sni":"localhost",)"
                  R"("auth-str":"{}","up":"2000 Mbps","down":"2000 Mbps"}})",
                  port, kHyAuth));
  adapter::outbound::HysteriaOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) return nullptr;
  auto a = adapter::outbound::NewHysteria(option);
  return a.ok() ? *a : nullptr;
}

std::shared_ptr<adapter::outbound::Base> newAdapter(uint16_t port, const std::string& obfs) {
  // The fragment starts with its own comma so that it can follow the last fixed key. For "gecko"
  // it adds obfs and obfs-password; for an empty name it adds nothing and the adapter runs plain.
  std::string extra = obfs.empty() ? "" : fmt::format(R"(,"obfs":"{}","obfs-password":"{}")", obfs, kObfs);
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","type":"hysteria2","server":"127.0.0.1","port":{},"password":"{}",)"
                  R"("sni":"localhost"{}}})",
                  port, kPassword, extra));
  adapter::outbound::Hysteria2Option option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) return nullptr;
  auto a = adapter::outbound::NewHysteria2(option);
  return a.ok() ? *a : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // This check comes before the arguments are read as numbers, or "serve" would be parsed as a
  // size of 0. Seven arguments are the program name, "serve", the directory and four ports.
  if (argc >= 7 && std::string(argv[1]) == "serve") return serve(argv);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // The shift turns MiB into bytes: 1024 << 20 = 1,073,741,824.
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }

  TempDir dir("krav-e2e-hysteria2");
  TestPKI pki(dir.path());
  WriteFile(dir / "leaf.pem", pki.leaf.certPem);
  WriteFile(dir / "key.pem", pki.leaf.keyPem);
  std::filesystem::create_directories(dir / "www");
  {
    // A sparse file: nginx sends it from the page cache.
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ftruncate sets the length without writing data, so even a large file takes next to no disk
    // space and reads as zeros.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";
  const uint16_t ports[3] = {FreeLoopbackPort(SOCK_DGRAM), FreeLoopbackPort(SOCK_DGRAM), FreeLoopbackPort(SOCK_DGRAM)};
  char self[4096] = {};
  // readlink does not terminate its result; the zeroed buffer and the byte held back do that.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  PeerProcess server;
  if (!server.Start({self, "serve", dir.path().string(), std::to_string(ports[0]), std::to_string(ports[1]),
                     std::to_string(ports[2]), std::to_string(nginx.port)},
                    (dir / "server.log").string())) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  // Polls for up to 1000 × 10 ms, about 10 s. The check after the loop tells a ready server from a
  // timeout.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "ports"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(dir / "ports")) {
    std::fprintf(stderr, "the server did not start (see %s)\n", (dir / "server.log").c_str());
    return 1;
  }
  auto mixed = StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string proxyArgs = "--socks5 " + mixed->Address();
  // Global mode sends the traffic to the table's GLOBAL entry, which the loop below swaps for each
  // download.
  tunnel::SetMode(TunnelMode::Global);
  log::SetLevel(std::getenv("KRAV_E2E_DEBUG_LOG") ? log::LogLevel::DEBUG : log::LogLevel::SILENT);
  // The store is emptied and then given three CAs: the one made here for the Hysteria2 listeners,
  // and those that the TUIC and Hysteria v1 servers made in their own process.
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);
  (void)component::ca::AddCertificate(ReadFile(dir / "tuic-ca.pem"));
  (void)component::ca::AddCertificate(ReadFile(dir / "hy1-ca.pem"));
  unsigned tuicPort = 0, hyPort = 0;
  if (std::sscanf(ReadFile(dir / "ports").c_str(), "%u %u", &tuicPort, &hyPort) != 2) return 1;
  constexpr int kPaths = 5;
  // Names and adapters are matched by index. Index 0 (tuic) and index 1 (plain hysteria2) are also
  // the references in the final table, so reordering means changing the ratios there.
  const char* names[kPaths] = {"tuic v5 bbr", "hysteria2", "salamander", "gecko", "hysteria v1"};
  std::shared_ptr<adapter::outbound::Base> a[kPaths] = {
      newTuic(uint16_t(tuicPort)), newAdapter(ports[0], ""), newAdapter(ports[1], "salamander"),
      newAdapter(ports[2], "gecko"), newHysteria(uint16_t(hyPort))};
  for (int k = 0; k < kPaths; ++k)
    if (!a[k]) {
      std::fprintf(stderr, "%s: no adapter\n", names[k]);
      return 1;
    }
  double best[kPaths], cpu[kPaths];
  // The start value lies far above any real time, so the first run always replaces it.
  for (int k = 0; k < kPaths; ++k) best[k] = cpu[k] = 1e9;
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < kPaths; ++k) {
      // With r = 1 the order is 1, 2, 3, 4, 0, so no path gets the first or last place in every
      // round.
      int which = (k + r) % kPaths;  // rotate the order
      tunnel::ProxyTable table;
      table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
      table["GLOBAL"] = adapter::NewProxy(a[which]);
      tunnel::UpdateProxies(table, {});
      // The reading brackets the download alone, so setting up the table is not counted.
      double cpu0 = CpuSeconds();
      auto secs = CurlDownload(url, proxyArgs, size, 600);
      double c = CpuSeconds() - cpu0;
      if (!secs) {
        std::fprintf(stderr, "%s: the download failed\n", names[which]);
        return 1;
      }
      // Time and CPU keep their minimum separately, so the two figures of a path may come from
      // different runs.
      best[which] = std::min(best[which], *secs);
      cpu[which] = std::min(cpu[which], c);
    }
  }
  // The table lets go of the last adapter before the adapters are closed below.
  tunnel::UpdateProxies({}, {});
  const double gib = double(size) / double(1ull << 30);
  std::printf("%zu MiB from nginx with curl through the mixed port, servers in a process of their own, best of %d\n",
              mib, runs);
  std::printf("  %-12s %8s  %-8s  %-16s  %s\n", "path", "MiB/s", "vs tuic", "core CPU s/GiB", "vs hysteria2");
  // best holds seconds, so the throughput ratio is inverted: with tuic at 2.0 s and a path at 2.5
  // s, 1024 MiB gives 409.6 MiB/s and 0.800. The CPU ratio is taken directly, and lower is better
  // there.
  for (int k = 0; k < kPaths; ++k)
    std::printf("  %-12s %8.1f  %-8.3f  %-16.3f  %.3f\n", names[k], double(mib) / best[k], best[0] / best[k],
                cpu[k] / gib, cpu[k] / cpu[1]);
  // The goals are only printed for the reader; missing one does not change the exit code.
  std::printf("  goals: hysteria2 >= 0.9 x tuic, hysteria v1 >= 0.8 x tuic, salamander CPU <= 1.2 x hysteria2\n");
  for (auto& x : a) (void)x->Close();
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
