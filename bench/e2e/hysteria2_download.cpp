// A large download through the hysteria2 adapter from our server half (in
// another process), without obfuscation, with Salamander and with Gecko, in
// one run. The source is a loopback listener of the server process that
// writes the bytes and closes.
//
//   build/bench/e2e/krav_e2e_hysteria2 [size in MiB, default 1024] [runs, default 3]
//
// Prints the best throughput per path and the client process's CPU seconds
// per GiB, each with its ratio to the plain run.
#include "adapter/outbound/hysteria2.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "transport/hysteria2/hop.hpp"
#include "transport/hysteria2/server.hpp"

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;
using namespace krav::e2e;
namespace h2 = krav::transport::hysteria2;
namespace quic = krav::transport::quic;

const std::string kPassword = "bench-hysteria2-pw";
const std::string kObfs = "bench-obfs-pw";

awaitable<void> writeBytes(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(64 * 1024, 0);
  while (n > 0) {
    size_t k = std::min(n, b.size());
    if (!(co_await c->Write(std::span<const uint8_t>(b.data(), k))).ok()) break;
    n -= k;
  }
  (void)c->Close();
}

awaitable<void> source(std::shared_ptr<net::socket::TcpListener> l, size_t n) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    SpawnOn(net::socket::ConnStrand(*c), writeBytes(*c, n), "bench source");
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

awaitable<void> acceptLoop(quic::ListenerPtr l, h2::ServerPtr srv) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c.ok()) co_return;
    srv->Serve(*c);
  }
}

int serve(char** argv) {
  const std::string dir = argv[2];
  const uint16_t ports[3] = {uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])),
                             uint16_t(std::atoi(argv[5]))};
  const uint16_t src = uint16_t(std::atoi(argv[6]));
  const size_t big = std::strtoull(argv[7], nullptr, 10);
  log::SetLevel(log::LogLevel::SILENT);
  h2::ServerOptions o;
  o.Users = {{kPassword, "bench"}};
  uint16_t srcPort = src;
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
  auto bigL = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), src});
  if (!bigL.ok()) return 1;
  Spawn(source(*bigL, big), "bench big source");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

awaitable<Result<size_t>> download(std::shared_ptr<adapter::outbound::Hysteria2> a, uint16_t src, size_t want) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = src;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  while (got < want) {
    auto n = co_await (*c)->Read(b);
    if (!n.ok()) break;
    got += *n;
  }
  (void)(*c)->Close();
  co_return got;
}

std::shared_ptr<adapter::outbound::Hysteria2> newAdapter(uint16_t port, const std::string& obfs) {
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

template <class T>
T OnLane(awaitable<T> op) {
  auto f = asio::co_spawn(asio::make_strand(runtime::NextLane()), std::move(op), asio::use_future);
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 8 && std::string(argv[1]) == "serve") return serve(argv);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;

  TempDir dir("krav-e2e-hysteria2");
  TestPKI pki(dir.path());
  WriteFile(dir / "leaf.pem", pki.leaf.certPem);
  WriteFile(dir / "key.pem", pki.leaf.keyPem);
  const uint16_t ports[3] = {FreeLoopbackPort(), FreeLoopbackPort(), FreeLoopbackPort()};
  const uint16_t src = FreeLoopbackPort();
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  PeerProcess server;
  // KRAV_E2E_DEBUG_SERVE: prints the server's command line (to start it
  // under a debugger) instead of starting it.
  if (std::getenv("KRAV_E2E_DEBUG_SERVE")) {
    std::printf("%s serve %s %u %u %u %u %zu\n", self, dir.path().c_str(), ports[0], ports[1], ports[2], src, size);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(8));
  } else if (!server.Start({self, "serve", dir.path().string(), std::to_string(ports[0]), std::to_string(ports[1]),
                     std::to_string(ports[2]), std::to_string(src), std::to_string(size)},
                    (dir / "server.log").string()) ||
      !server.WaitForPort(src)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  log::SetLevel(log::LogLevel::SILENT);
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);
  const char* names[3] = {"plain", "salamander", "gecko"};
  std::shared_ptr<adapter::outbound::Hysteria2> a[3] = {newAdapter(ports[0], ""), newAdapter(ports[1], "salamander"),
                                                        newAdapter(ports[2], "gecko")};
  for (auto& x : a)
    if (!x) return 1;
  double best[3] = {1e9, 1e9, 1e9}, cpu[3] = {1e9, 1e9, 1e9};
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 3; ++k) {
      int which = (k + r) % 3;  // rotate the order
      double cpu0 = CpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      auto got = OnLane(download(a[which], src, size));
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double c = CpuSeconds() - cpu0;
      if (!got.ok() || *got != size) {
        std::fprintf(stderr, "%s: %s\n", names[which],
                     got.ok() ? fmt::format("{} bytes", *got).c_str() : got.error().Message().c_str());
        return 1;
      }
      best[which] = std::min(best[which], secs);
      cpu[which] = std::min(cpu[which], c);
    }
  }
  const double gib = double(size) / double(1ull << 30);
  std::printf("%zu MiB down through our Hysteria2 server half (its own process), best of %d\n", mib, runs);
  for (int k = 0; k < 3; ++k)
    std::printf("  %-12s %8.1f MiB/s  ratio %.3f  client CPU %.3f s/GiB  ratio %.3f\n", names[k],
                double(mib) / best[k], best[0] / best[k], cpu[k] / gib, cpu[k] / cpu[0]);
  for (auto& x : a) (void)x->Close();
  return 0;
}
