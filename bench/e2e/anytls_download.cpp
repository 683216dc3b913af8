// A large download through AnyTLS against plain TLS from the core's own TLS
// client, both to the same loopback test server (another process, one
// certificate), in one run; and the time to a stream's first byte on an idle
// session against one that needs a new session. The source is a loopback
// listener of the server process that writes the bytes and closes.
//
//   build/bench/e2e/krav_e2e_anytls [size in MiB, default 1024] [runs, default 3] [first-byte samples, default 30]
//
// Prints the best throughput per path, its ratio to plain TLS and the client
// process's CPU seconds per GiB, and the medians of each run's own ratios;
// then the median time to first byte. KRAV_BENCH_RUNS=1 prints each run;
// KRAV_BENCH_ONE_LANE=1 runs every task on one lane; KRAV_BENCH_ONLY=plain or
// anytls runs that path alone (for a profiler; the ratios are then void).
#include "adapter/outbound/anytls.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/anytls_server.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "transport/tls/tls.hpp"

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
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

const std::string kPassword = "bench-anytls-pw";

// The server process: the AnyTLS and plain-TLS fronts and two sources.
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

int serve(char** argv) {
  const std::string dir = argv[2];
  const uint16_t ports[4] = {uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])),
                             uint16_t(std::atoi(argv[5])), uint16_t(std::atoi(argv[6]))};
  const size_t big = std::strtoull(argv[7], nullptr, 10);
  log::SetLevel(log::LogLevel::SILENT);
  AnyTLSServer::Options o;
  o.certPem = readFile(dir + "/leaf.pem");
  o.keyPem = readFile(dir + "/key.pem");
  o.password = kPassword;
  o.port = ports[0];
  AnyTLSServer any(o);
  o.plainTLS = true;
  o.port = ports[1];
  AnyTLSServer plain(o);
  auto bigL = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), ports[2]});
  auto smallL = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), ports[3]});
  if (!bigL.ok() || !smallL.ok()) return 1;
  Spawn(source(*bigL, big), "bench big source");
  Spawn(source(*smallL, 1024), "bench small source");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::vector<uint8_t> socksAddr(uint16_t port) { return {1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)}; }

awaitable<Result<size_t>> drain(StreamConnPtr c, size_t want) {
  std::vector<uint8_t> b(32 * 1024);
  size_t got = 0;
  while (got < want) {
    auto n = co_await c->Read(b);
    if (!n.ok()) break;
    got += *n;
  }
  (void)c->Close();
  co_return got;
}

awaitable<Result<size_t>> plainDownload(uint16_t tlsPort, uint16_t src, size_t want) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), tlsPort};
  auto c = co_await net::socket::TcpConn::Connect(to);
  if (!c.ok()) co_return c.error();
  transport::tls::TLSConfig cfg;
  cfg.Host = "localhost";
  auto t = co_await transport::tls::StreamTLSConn(Context::Background(), *c, cfg);
  if (!t.ok()) co_return t.error();
  if (auto w = co_await (*t)->Write(socksAddr(src)); !w.ok()) co_return w.error();
  co_return co_await drain(*t, want);
}

Metadata target(uint16_t port) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

awaitable<Result<size_t>> anytlsDownload(std::shared_ptr<adapter::outbound::AnyTLS> a, uint16_t src, size_t want) {
  auto m = target(src);
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  co_return co_await drain(*c, want);
}

// Seconds from the dial to the first byte of the small source.
awaitable<Result<double>> firstByte(std::shared_ptr<adapter::outbound::AnyTLS> a, uint16_t src) {
  auto m = target(src);
  auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  uint8_t b[1];
  auto n = co_await (*c)->Read(b);
  auto t1 = std::chrono::steady_clock::now();
  if (!n.ok()) co_return n.error();
  std::vector<uint8_t> rest(2048);
  while ((co_await (*c)->Read(rest)).ok()) {
  }
  (void)(*c)->Close();
  co_return std::chrono::duration<double>(t1 - t0).count();
}

std::shared_ptr<adapter::outbound::AnyTLS> newAdapter(uint16_t port) {
  auto entry = structure::ParseJSON(fmt::format(
      R"({{"name":"bench","type":"anytls","server":"127.0.0.1","port":{},"password":"{}","sni":"localhost"}})", port,
      kPassword));
  adapter::outbound::AnyTLSOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) return nullptr;
  auto a = adapter::outbound::NewAnyTLS(option);
  return a.ok() ? *a : nullptr;
}

// Runs op on a strand of a connection lane, as the core runs the task of an
// accepted connection (its dials then stay on that lane).
// KRAV_BENCH_ONE_LANE=1: every task on one lane, so a reused session's
// socket is always on the lane of the task that takes it (the cost of a
// session taken on another lane shows as the difference).
template <class T>
T OnLane(awaitable<T> op) {
  static const bool oneLane = std::getenv("KRAV_BENCH_ONE_LANE") != nullptr;
  static asio::io_context& first = runtime::NextLane();
  auto f = asio::co_spawn(asio::make_strand(oneLane ? first : runtime::NextLane()), std::move(op), asio::use_future);
  return f.get();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 8 && std::string(argv[1]) == "serve") return serve(argv);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int samples = argc > 3 ? std::atoi(argv[3]) : 30;
  const size_t size = mib << 20;

  TempDir dir("krav-e2e-anytls");
  TestPKI pki(dir.path());
  WriteFile(dir / "leaf.pem", pki.leaf.certPem);
  const uint16_t anyPort = FreeLoopbackPort(), tlsPort = FreeLoopbackPort(), bigPort = FreeLoopbackPort(),
                 smallPort = FreeLoopbackPort();
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  PeerProcess server;
  if (!server.Start({self, "serve", dir.path().string(), std::to_string(anyPort), std::to_string(tlsPort),
                     std::to_string(bigPort), std::to_string(smallPort), std::to_string(size)},
                    (dir / "server.log").string()) ||
      !server.WaitForPort(anyPort) || !server.WaitForPort(tlsPort) || !server.WaitForPort(smallPort)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  log::SetLevel(log::LogLevel::SILENT);
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);
  auto a = newAdapter(anyPort);
  if (!a) return 1;

  struct Best {
    double seconds = 1e9, cpu = 1e9;
  } plain, any;
  // Each run's own pair of paths: on a shared machine their ratios scatter
  // less than the ratio of the two bests.
  std::vector<double> cpuRatios, speedRatios;
  // KRAV_BENCH_ONLY=plain or anytls: that path alone (for a profiler).
  const char* only = std::getenv("KRAV_BENCH_ONLY");
  for (int r = 0; r < runs; ++r) {
    double pair[2][2] = {};  // [plain, anytls][seconds, cpu]
    for (int which = 0; which < 2; ++which) {
      bool first = (r % 2 == 0) == (which == 0);  // alternate the order
      if (only && std::string(only) != (first ? "plain" : "anytls")) continue;
      const Cpu c0 = SelfCpu();
      double cpu0 = c0.Total();
      auto t0 = std::chrono::steady_clock::now();
      auto got = first ? OnLane(plainDownload(tlsPort, bigPort, size)) : OnLane(anytlsDownload(a, bigPort, size));
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const Cpu c1 = SelfCpu();
      double cpu = c1.Total() - cpu0;
      if (std::getenv("KRAV_BENCH_RUNS"))
        std::fprintf(stderr, "  %s: user %.3f s, sys %.3f s\n", first ? "plain TLS" : "anytls", c1.user - c0.user,
                     c1.sys - c0.sys);
      if (!got.ok() || *got != size) {
        std::fprintf(stderr, "%s: %s\n", first ? "plain TLS" : "anytls",
                     got.ok() ? fmt::format("{} bytes", *got).c_str() : got.error().Message().c_str());
        return 1;
      }
      Best& b = first ? plain : any;
      b.seconds = std::min(b.seconds, secs);
      b.cpu = std::min(b.cpu, cpu);
      pair[first ? 0 : 1][0] = secs;
      pair[first ? 0 : 1][1] = cpu;
    }
    speedRatios.push_back(pair[0][0] / pair[1][0]);
    cpuRatios.push_back(pair[1][1] / pair[0][1]);
    if (std::getenv("KRAV_BENCH_RUNS"))
      std::fprintf(stderr, "run %d: plain TLS %.3f s %.3f CPU s, anytls %.3f s %.3f CPU s\n", r, pair[0][0],
                   pair[0][1], pair[1][0], pair[1][1]);
  }
  const double gib = double(size) / double(1ull << 30);
  std::printf("%zu MiB down from a loopback source through the test server (its own process), best of %d\n", mib,
              runs);
  std::printf("  %-12s %8.1f MiB/s  ratio %.3f  client CPU %.3f s/GiB  ratio %.3f\n", "plain TLS",
              double(mib) / plain.seconds, 1.0, plain.cpu / gib, 1.0);
  std::printf("  %-12s %8.1f MiB/s  ratio %.3f  client CPU %.3f s/GiB  ratio %.3f\n", "anytls",
              double(mib) / any.seconds, plain.seconds / any.seconds, any.cpu / gib, any.cpu / plain.cpu);
  std::printf("  median of the runs' own ratios: throughput %.3f, client CPU %.3f\n", median(speedRatios),
              median(cpuRatios));

  std::vector<double> fresh, idle;
  for (int i = 0; i < samples; ++i) {
    auto n = newAdapter(anyPort);
    auto s = OnLane(firstByte(n, smallPort));
    (void)n->Close();
    if (!s.ok()) return 1;
    fresh.push_back(*s);
  }
  auto reuse = newAdapter(anyPort);
  if (!OnLane(firstByte(reuse, smallPort)).ok()) return 1;
  for (int i = 0; i < samples; ++i) {
    // The session turns idle on the task that ended the stream: wait for it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reuse->GetClient().Pool()->IdleCount() != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (reuse->GetClient().Pool()->IdleCount() != 1) {
      std::fprintf(stderr, "no idle session\n");
      return 1;
    }
    auto s = OnLane(firstByte(reuse, smallPort));
    if (!s.ok()) return 1;
    idle.push_back(*s);
  }
  std::printf("first byte, median of %d: new session %.3f ms, idle session %.3f ms, ratio %.3f\n", samples,
              median(fresh) * 1e3, median(idle) * 1e3, median(idle) / median(fresh));
  (void)a->Close();
  (void)reuse->Close();
  return 0;
}
