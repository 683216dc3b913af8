// 1 GiB from nginx on loopback with curl through the core's mixed port over
// TrustTunnel, HTTP/2 on TLS and HTTP/3 on QUIC, to our TrustTunnel server
// in a process of its own, beside each carrier bare between the same two
// processes: one HTTP/2 stream between our nghttp2 sessions over TLS, and
// one QUIC stream between our client and listener (the windows of
// krav_e2e_quic); and curl through the mixed port with DIRECT, for what the
// port and curl cost alone. All in one run, best of the runs; prints each
// path's rate and this process's (the client's) CPU seconds per GiB, the
// server process's beside it, and the ratios to the bare carriers.
//
//   build/bench/e2e/krav_e2e_trusttunnel [MiB, default 1024] [runs, default 3]
//       [direct|bare-h2|h2|bare-quic|h3: that path alone, for a profiler]
// E2E_VERBOSE=1 prints every run's figures as well, with the client's busy
// cores (CPU seconds over wall seconds: near 1, one lane is what bounds the
// path), and each run's ratios of a tunnel to the bare carrier measured
// beside it: the headline pairs the best of each, taken minutes apart. The
// QUIC paths' runs add the UDP receive drops of each side's sockets that
// were open at the run's end (the bare stream's client socket is not).
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/trusttunnel.hpp"
#include "adapter/proxy.hpp"
#include "common/lanes.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/client.hpp"
#include "component/tls/x509.hpp"
#include "e2e.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/trusttunnel_server.hpp"
#include "transport/h2/h2.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tls/tls.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;
using e2e::Cpu;
using e2e::GroupCpu;
using e2e::SelfCpu;
namespace quic = krav::transport::quic;
namespace h2 = krav::transport::h2;

const char* kUser = "bench";
const char* kPassword = "bench-trusttunnel-pw";

// The bare carriers' windows: those of krav_e2e_quic.
quic::Config bareQuicConfig() {
  quic::Config cfg;
  cfg.InitialStreamWindow = 6 << 20;
  cfg.InitialConnWindow = 15 << 20;
  cfg.MaxStreamWindow = 16 << 20;
  cfg.MaxConnWindow = 24 << 20;
  return cfg;
}

awaitable<void> writeZeros(StreamConn& s, size_t n) {
  std::vector<uint8_t> b(64 * 1024, 0);
  while (n > 0) {
    size_t k = std::min(n, b.size());
    if (!(co_await s.Write(std::span<const uint8_t>(b.data(), k))).ok()) co_return;
    n -= k;
  }
}

// ---- the server process ----

awaitable<void> bareH2Conn(StreamConnPtr raw, component::tls::ConfigPtr tls, size_t size) {
  auto t = component::tls::Server(raw, tls);
  if (!t.ok()) co_return;
  if (!(co_await (*t)->Handshake(Context::Background())).ok()) co_return;
  std::function<awaitable<void>(h2::StreamPtr)> handler = [size](h2::StreamPtr s) -> awaitable<void> {
    if (!s->Respond({{":status", "200"}}).ok()) co_return;
    co_await writeZeros(*s, size);
    (void)s->CloseWrite();
  };
  StreamConnPtr carrier = *t;
  co_await h2::Serve(carrier, std::move(handler));
}

awaitable<void> bareH2Accept(std::shared_ptr<net::socket::TcpListener> l, component::tls::ConfigPtr tls, size_t size) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(bareH2Conn(*c, tls, size), "bench bare h2");
  }
}

int serve(const std::filesystem::path& dir, size_t size) {
  log::SetLevel(log::LogLevel::SILENT);
  DirectTrustTunnelServer tt(kUser, kPassword);
  if (!tt.ok()) {
    std::fprintf(stderr, "%s\n", tt.error.c_str());
    return 1;
  }
  // The bare HTTP/2 source: every request gets size zero bytes.
  auto pair = component::tls::X509KeyPair(tt.leaf.certPem, tt.leaf.keyPem);
  if (!pair.ok()) return 1;
  auto tls = std::make_shared<component::tls::Config>();
  tls->Certificates.push_back(*pair);
  tls->NextProtos = {"h2"};
  auto h2l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  if (!h2l.ok()) return 1;
  uint16_t h2Port = (*h2l)->Addr()->GetAddrPort()->port;
  Spawn(bareH2Accept(*h2l, tls, size), "bench bare h2 accept");
  // The bare QUIC source: every stream, once its request ended, gets size
  // zero bytes.
  auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
  if (!u.ok()) return 1;
  uint16_t quicPort = (*u)->LocalAddr()->GetAddrPort()->port;
  quic::Listener::Options o;
  o.CertificatePEM = tt.leaf.certPem;
  o.KeyPEM = tt.leaf.keyPem;
  o.ALPN = {"krav-bench"};
  o.Transport = bareQuicConfig();
  auto ql = quic::Listener::Listen(*u, o, [size](quic::StreamPtr s) -> awaitable<void> {
    std::vector<uint8_t> b(256);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n.ok()) break;
    }
    co_await writeZeros(*s, size);
    (void)s->CloseWrite();
  });
  if (!ql.ok()) return 1;
  WriteFile(dir / "ca.pem", tt.ca.certPem);
  WriteFile(dir / "ports.tmp", fmt::format("{} {} {} {}", tt.tcpPort, tt.udpPort, h2Port, quicPort));
  std::filesystem::rename(dir / "ports.tmp", dir / "ports");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- the client side ----

// The receive drops of pid's UDP sockets open now (each socket counts from
// its start): a QUIC run that dropped packets ran on cut windows.
int64_t udpDrops(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::string to = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && to.rfind("socket:[", 0) == 0) inodes.insert(to.substr(8, to.size() - 9));
  }
  int64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> cols{std::istream_iterator<std::string>(f), {}};
      if (cols.size() >= 13 && inodes.count(cols[9])) drops += std::strtoll(cols.back().c_str(), nullptr, 10);
    }
  }
  return drops;
}

struct Run {
  double seconds = 0, cpu = 0, peerCpu = 0;
  int64_t drops = 0, peerDrops = 0;  // UDP receive drops during the run
};

template <class T>
T onLane(awaitable<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  SpawnOn(runtime::NextLane().get_executor(), Deliver(std::move(op), p), "bench");
  return f.get();
}

awaitable<Result<size_t>> readAll(StreamConn& s, size_t want) {
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  while (got < want) {
    auto n = co_await s.Read(b);
    if (!n.ok()) break;
    got += *n;
  }
  co_return got;
}

awaitable<Result<size_t>> bareH2Download(uint16_t port, size_t size) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::socket::TcpConn::Connect(to);
  if (!raw.ok()) co_return raw.error();
  transport::tls::TLSConfig cfg;
  cfg.Host = "localhost";
  cfg.NextProtos = {"h2"};
  auto t = co_await transport::tls::StreamTLSConn(Context::Background(), *raw, cfg);
  if (!t.ok()) co_return t.error();
  auto session = h2::Session::Client(*t);
  if (!session.ok()) co_return session.error();
  h2::Headers head = {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/big"}};
  auto s = (*session)->Open(head);
  if (!s.ok()) co_return s.error();
  (void)(*s)->CloseWrite();
  auto got = co_await readAll(**s, size);
  (*session)->Close();
  co_return got;
}

awaitable<Result<size_t>> bareQuicDownload(uint16_t port, size_t size) {
  auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
  if (!u.ok()) co_return u.error();
  auto base = std::make_shared<component::tls::Config>();
  base->ServerName = "localhost";
  base->NextProtos = {"krav-bench"};
  auto tls = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = base});
  if (!tls.ok()) co_return tls.error();
  AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
  auto c = co_await quic::Conn::Dial(Context::Background(), *u, remote, *tls, bareQuicConfig());
  if (!c.ok()) co_return c.error();
  auto s = co_await (*c)->OpenStream(Context::Background());
  if (!s.ok()) co_return s.error();
  (void)co_await (*s)->Write(Bytes("go"));
  (void)(*s)->CloseWrite();
  auto got = co_await readAll(**s, size);
  (void)(*c)->CloseWithError(0, "");
  co_return got;
}

ProxyPtr makeAdapter(uint16_t port, bool quic) {
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","type":"trusttunnel","server":"127.0.0.1","port":{},"sni":"localhost",)"
                  R"("username":"{}","password":"{}"{}}})",
                  port, kUser, kPassword, quic ? R"(,"quic":true)" : ""));
  adapter::outbound::TrustTunnelOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return nullptr;
  }
  auto a = adapter::outbound::NewTrustTunnel(option);
  if (!a.ok()) {
    std::fprintf(stderr, "%s\n", a.error().Message().c_str());
    return nullptr;
  }
  return adapter::NewProxy(*a);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], std::strtoull(argv[3], nullptr, 10));
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  log::SetLevel(log::LogLevel::SILENT);
  TempDir dir("krav-e2e-trusttunnel");
  std::filesystem::create_directories(dir / "www");
  {
    // A sparse file: nginx sends it from the page cache.
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  e2e::Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  PeerProcess peer;
  if (!peer.Start({self, "serve", dir.path().string(), std::to_string(size)}, (dir / "server.log").string())) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "ports"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  unsigned ttTcp = 0, ttUdp = 0, h2Port = 0, quicPort = 0;
  if (std::sscanf(ReadFile(dir / "ports").c_str(), "%u %u %u %u", &ttTcp, &ttUdp, &h2Port, &quicPort) != 4) {
    std::fprintf(stderr, "the server gave no ports (see %s)\n", (dir / "server.log").c_str());
    return 1;
  }
  component::ca::ResetCertificate();
  if (!component::ca::AddCertificate(ReadFile(dir / "ca.pem")).ok()) return 1;

  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string mixedAddr = mixed->Address();
  tunnel::SetMode(TunnelMode::Global);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";
  ProxyPtr overH2 = makeAdapter(uint16_t(ttTcp), false), overH3 = makeAdapter(uint16_t(ttUdp), true);
  if (!overH2 || !overH3) return 1;

  // One measurement: op gives the seconds, or nothing when it failed.
  auto measure = [&](auto op) -> std::optional<Run> {
    const int64_t drops = udpDrops(::getpid()), peerDrops = udpDrops(peer.Pid());
    Cpu before = SelfCpu();
    Cpu peerBefore = GroupCpu(peer.Pid());
    std::optional<double> seconds = op();
    if (!seconds) return std::nullopt;
    return Run{*seconds, SelfCpu().Total() - before.Total(), GroupCpu(peer.Pid()).Total() - peerBefore.Total(),
               udpDrops(::getpid()) - drops, udpDrops(peer.Pid()) - peerDrops};
  };
  auto timed = [size](auto download) -> std::optional<double> {
    auto start = std::chrono::steady_clock::now();
    auto got = download();
    if (!got.ok() || *got != size) {
      std::fprintf(stderr, "download: %s\n",
                   got.ok() ? fmt::format("{} bytes", *got).c_str() : got.error().Message().c_str());
      return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto viaCurl = [&](const ProxyPtr& p) -> std::optional<double> {
    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    table["GLOBAL"] = p;
    tunnel::UpdateProxies(table, {});
    return e2e::CurlDownload(url, "--socks5 " + mixedAddr, size, 600);
  };

  // The first row tells what the mixed port and curl cost alone.
  enum { kDirect, kBareH2, kTTH2, kBareQuic, kTTH3, kPaths };
  const char* names[kPaths] = {"curl, mixed port, direct", "bare HTTP/2 stream over TLS",
                               "curl, trusttunnel over HTTP/2", "bare QUIC stream", "curl, trusttunnel over HTTP/3"};
  ProxyPtr direct = adapter::NewProxy(adapter::outbound::NewDirect());
  const char* keys[kPaths] = {"direct", "bare-h2", "h2", "bare-quic", "h3"};
  std::optional<Run> best[kPaths];
  const bool verbose = std::getenv("E2E_VERBOSE") != nullptr;
  for (int r = 0; r < runs; ++r) {
    std::optional<Run> round[kPaths];
    for (int k = 0; k < kPaths; ++k) {
      if (!only.empty() && only != keys[k]) continue;
      std::optional<Run> got;
      switch (k) {
        case kBareH2:
          got = measure([&] { return timed([&] { return onLane(bareH2Download(uint16_t(h2Port), size)); }); });
          break;
        case kBareQuic:
          got = measure([&] { return timed([&] { return onLane(bareQuicDownload(uint16_t(quicPort), size)); }); });
          break;
        case kDirect: got = measure([&] { return viaCurl(direct); }); break;
        case kTTH2: got = measure([&] { return viaCurl(overH2); }); break;
        case kTTH3: got = measure([&] { return viaCurl(overH3); }); break;
      }
      if (got && verbose)
        std::fprintf(stderr, "run %d %-32s %6.0f MB/s %6.2f %6.2f CPU s/GiB, client %.2f cores%s\n", r + 1, names[k],
                     double(size) / got->seconds / 1e6, got->cpu / (double(size) / double(1 << 30)),
                     got->peerCpu / (double(size) / double(1 << 30)), got->cpu / got->seconds,
                     k == kBareQuic || k == kTTH3
                         ? fmt::format(", UDP drops {} client {} server", got->drops, got->peerDrops).c_str()
                         : "");
      round[k] = got;
      if (got && (!best[k] || got->seconds < best[k]->seconds)) best[k] = got;
    }
    if (!verbose) continue;
    for (auto [path, bare] : {std::pair{kTTH2, kBareH2}, std::pair{kTTH3, kBareQuic}})
      if (round[path] && round[bare])
        std::fprintf(stderr, "run %d %-32s throughput %.2f, client CPU %.2f of the bare carrier's in this run\n",
                     r + 1, names[path], round[bare]->seconds / round[path]->seconds, round[path]->cpu / round[bare]->cpu);
  }
  tunnel::UpdateProxies({}, {});
  const double gib = double(size) / double(1 << 30);
  std::printf("%zu MiB, best of %d\n%-32s %10s %14s %14s\n", mib, runs, "path", "MB/s", "client CPU/GiB",
              "server CPU/GiB");
  for (int k = 0; k < kPaths; ++k) {
    if (!only.empty() && only != keys[k]) continue;
    if (!best[k]) {
      std::printf("%-32s %10s\n", names[k], "failed");
      continue;
    }
    std::printf("%-32s %10.0f %14.2f %14.2f\n", names[k], double(size) / best[k]->seconds / 1e6, best[k]->cpu / gib,
                best[k]->peerCpu / gib);
  }
  for (auto [path, bare] : {std::pair{kTTH2, kBareH2}, std::pair{kTTH3, kBareQuic}}) {
    if (!best[path] || !best[bare]) continue;
    std::printf("%s: throughput %.2f of the bare carrier's (goal >= 0.80), client CPU %.2f of its (goal <= 1.25)\n",
                names[path], best[bare]->seconds / best[path]->seconds, best[path]->cpu / best[bare]->cpu);
  }
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
