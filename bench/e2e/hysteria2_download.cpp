// A large download through the hysteria2 adapter from our server half (in
// another process), without obfuscation, with Salamander and with Gecko,
// beside the tuic adapter (v5, bbr) to our TUIC server and the hysteria
// adapter (version 1, `up`/`down` 2000 Mbps, no obfs) to our test server,
// both in that same process, in one run. The source is a loopback listener
// of the server process that writes the bytes and closes.
//
//   build/bench/e2e/krav_e2e_hysteria2 [size in MiB, default 1024] [runs, default 3]
//
// Prints the best throughput per path with its ratio to TUIC's, and the
// client process's CPU seconds per GiB with its ratio to the plain run.
#include "adapter/outbound/hysteria.hpp"
#include "adapter/outbound/hysteria2.hpp"
#include "adapter/outbound/tuic.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "common/structure/value.hpp"
#include "common/utils/uuid.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/files.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tuic_server.hpp"
#include "transport/hysteria2/hop.hpp"
#include "transport/hysteria2/server.hpp"

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
const char* kTuicUuid = "9f0c3a41-1234-4abc-9d01-23456789abcd";
const std::string kTuicPassword = "bench-tuic-pw";
const std::string kHyAuth = "bench-hysteria-auth";
constexpr uint64_t kHyRate = 2000'000'000 / 8;  // 2000 Mbps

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
  // TUIC v5 and Hysteria v1 beside them, their ports and CAs in files.
  testsupport::DirectTuicServer::Options to;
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
  WriteFile(d / "ports", fmt::format("{} {}", tuic.port, hy.port));
  auto bigL = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), src});
  if (!bigL.ok()) return 1;
  Spawn(source(*bigL, big), "bench big source");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

awaitable<Result<size_t>> download(std::shared_ptr<adapter::outbound::Base> a, uint16_t src, size_t want) {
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
  (void)component::ca::AddCertificate(ReadFile(dir / "tuic-ca.pem"));
  (void)component::ca::AddCertificate(ReadFile(dir / "hy1-ca.pem"));
  unsigned tuicPort = 0, hyPort = 0;
  if (std::sscanf(ReadFile(dir / "ports").c_str(), "%u %u", &tuicPort, &hyPort) != 2) return 1;
  constexpr int kPaths = 5;
  const char* names[kPaths] = {"tuic v5 bbr", "hysteria2", "salamander", "gecko", "hysteria v1"};
  std::shared_ptr<adapter::outbound::Base> a[kPaths] = {
      newTuic(uint16_t(tuicPort)), newAdapter(ports[0], ""), newAdapter(ports[1], "salamander"),
      newAdapter(ports[2], "gecko"), newHysteria(uint16_t(hyPort))};
  for (auto& x : a)
    if (!x) return 1;
  double best[kPaths], cpu[kPaths];
  for (int k = 0; k < kPaths; ++k) best[k] = cpu[k] = 1e9;
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < kPaths; ++k) {
      int which = (k + r) % kPaths;  // rotate the order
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
  std::printf("%zu MiB down through our servers (one process of their own), best of %d\n", mib, runs);
  std::printf("  %-12s %8s  %-12s  %-22s  %s\n", "path", "MiB/s", "vs tuic", "client CPU s/GiB", "vs hysteria2");
  for (int k = 0; k < kPaths; ++k)
    std::printf("  %-12s %8.1f  %.3f         %8.3f                %.3f\n", names[k], double(mib) / best[k],
                best[0] / best[k], cpu[k] / gib, cpu[k] / cpu[1]);
  std::printf("  goals: hysteria2 >= 0.9 x tuic, hysteria v1 >= 0.8 x tuic, salamander CPU <= 1.2 x hysteria2\n");
  for (auto& x : a) (void)x->Close();
  return 0;
}
