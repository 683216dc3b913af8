// 256 MiB downloaded through a Sudoku session in each HTTP-mask tunnel mode
// (both halves in this process, nginx between them over HTTP/1.1, ws through
// its upgrade proxying) beside legacy mode over plain TCP, in one run; and
// the time each adds to the first byte (the push batching: 25 ms stream,
// 50 ms poll).
//
//   build-rel/bench/e2e/krav_e2e_sudoku_tunnels [size in MiB, default 256]
//   (KRAV_BENCH_DIRECT=1: the tunnels without nginx, for comparison;
//   KRAV_BENCH_MODES=stream,poll: only those modes besides legacy;
//   KRAV_BENCH_THREADS=8: that many pool threads and lanes, not one per CPU)
//
// Goals against legacy's rate: ws 0.8, stream 0.7, poll 0.5. Legacy runs
// between the modes; each mode is set against the two legacy runs beside it.
// Each line also gives the CPU seconds of the download: this process (both
// halves) and nginx.
#include "common/lanes.hpp"
#include "common/runtime.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/tunnel_binding.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace sd = krav::transport::sudoku;
using krav::awaitable;
using krav::Result;
using krav::StreamConnPtr;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBenchKey = "the tunnel benchmark's key";

sd::ProtocolConfig BenchConfig(std::string mode) {
  sd::ProtocolConfig cfg = sd::DefaultConfig();
  cfg.Key = std::string(kBenchKey);
  cfg.Table = *sd::NewTableWithCustom(kBenchKey, "prefer_entropy", "");
  cfg.HTTPMaskMode = std::move(mode);
  cfg.DisableHTTPMask = cfg.HTTPMaskMode == "legacy";
  cfg.ServerAddress = "127.0.0.1:80";
  return cfg;
}

size_t gBytes = size_t(256) << 20;

// The server: the session's client gets gBytes and the end.
awaitable<void> ServeDownload(std::shared_ptr<sd::HTTPMaskTunnelServer> b, StreamConnPtr c) {
  auto w = co_await b->WrapConn(c);
  if (w.handled) {
    if (w.err) (void)c->Close();
    co_return;
  }
  sd::ProtocolConfig cfg = *w.cfg;
  auto hs = co_await sd::ServerHandshake(w.conn, &cfg);
  if (!hs.ok()) {
    (void)w.conn->Close();
    co_return;
  }
  auto s = co_await sd::ReadServerSession(hs.conn, &hs.meta);
  if (!s.ok()) co_return;
  std::vector<uint8_t> block(64 * 1024, 0x5a);
  for (size_t sent = 0; sent < gBytes; sent += block.size()) {
    auto r = co_await s->Conn->Write(block);
    if (!r.ok()) break;
  }
  // Let the client read the rest before the tunnel goes.
  std::vector<uint8_t> sink(64);
  (void)co_await s->Conn->Read(sink);
  (void)s->Conn->Close();
}

// As the real listener serves them: accepted on each lane, every connection
// runs on its own lane (a task on the pool would have each of its socket's
// completions handed from the lane's thread to a pool thread).
awaitable<void> AcceptOnLanes(krav::StreamListenerPtr l, std::function<bool()> stopped,
                              krav::net::socket::ServeAccepted serve) {
  (void)co_await krav::net::socket::AcceptLoop(std::move(l), "bench", std::move(stopped), std::move(serve));
}

void ServeOnLanes(std::shared_ptr<krav::net::socket::TcpListener> l, std::shared_ptr<sd::HTTPMaskTunnelServer> b) {
  krav::net::socket::ServeAccepted serve = [b](StreamConnPtr c) {
    krav::SpawnOn(krav::net::socket::ConnStrand(c), ServeDownload(b, c), "bench serve");
  };
  std::function<bool()> stopped = [] { return false; };
  krav::Spawn(AcceptOnLanes(std::move(l), std::move(stopped), std::move(serve)), "bench accept");
}

awaitable<Result<StreamConnPtr>> BenchDial(krav::ContextPtr, std::string, std::string address) {
  auto colon = address.rfind(':');
  auto ip = krav::IpAddr::Parse(address.substr(0, colon));
  if (!ip) co_return ip.error();
  krav::AddrPort to{*ip, uint16_t(std::stoi(address.substr(colon + 1)))};
  auto op = krav::net::socket::TcpConn::Connect(to);
  auto c = co_await std::move(op);
  if (!c) co_return c.error();
  co_return StreamConnPtr(*c);
}

awaitable<Result<StreamConnPtr>> BenchUpgrade(StreamConnPtr c, sd::ProtocolConfig cfg) {
  cfg.DisableHTTPMask = true;
  auto rc = co_await sd::ClientHandshake(c, &cfg);
  if (!rc.ok()) co_return rc.error();
  co_return StreamConnPtr(*rc);
}

struct Measured {
  double mibPerSecond = 0, firstByteMs = 0;
  double cpuSelf = 0, cpuNginx = 0;  // seconds
  bool ok = false;
};

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The CPU time of this process's children (nginx) so far, from /proc.
double ChildrenCpuSeconds() {
  double total = 0;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long ppid = 0;
    unsigned long long utime = 0, stime = 0;
    rest >> field >> ppid;
    if (ppid != self) continue;
    for (int i = 0; i < 9; ++i) rest >> field;
    rest >> utime >> stime;
    total += double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  return total;
}


awaitable<Measured> Download(std::string address, sd::ProtocolConfig cfg) {
  Measured m;
  StreamConnPtr conn;
  if (cfg.HTTPMaskMode == "legacy") {
    auto raw = co_await BenchDial(nullptr, "tcp", address);
    if (!raw) co_return m;
    auto rc = co_await sd::ClientHandshake(*raw, &cfg);
    if (!rc.ok()) co_return m;
    conn = *rc;
  } else {
    krav::transport::sudoku::tunnel::AsyncConnStep up = [cfg](StreamConnPtr c) { return BenchUpgrade(std::move(c), cfg); };
    krav::transport::sudoku::tunnel::TunnelDialFunc dial = BenchDial;
    auto op = sd::DialHTTPMaskTunnel(krav::Context::Background(), address, &cfg, dial, up);
    auto c = co_await std::move(op);
    if (!c) {
      std::fprintf(stderr, "%s: %s\n", cfg.HTTPMaskMode.c_str(), c.error().Message().c_str());
      co_return m;
    }
    conn = *c;
  }
  auto target = *sd::EncodeAddress("10.0.0.1:80");
  const auto start = SteadyClock::now();
  if (!(co_await sd::WriteKIPMessage(conn.get(), sd::KIPTypeOpenTCP, target)).ok()) co_return m;
  std::vector<uint8_t> b(256 * 1024);
  size_t got = 0;
  SteadyClock::time_point first{};
  while (got < gBytes) {
    auto r = co_await conn->Read(b);
    if (!r.ok()) break;
    if (got == 0) first = SteadyClock::now();
    got += *r;
  }
  const auto end = SteadyClock::now();
  (void)conn->Close();
  m.ok = got >= gBytes;
  m.firstByteMs = std::chrono::duration<double, std::milli>(first - start).count();
  m.mibPerSecond = double(got) / double(1 << 20) / std::chrono::duration<double>(end - first).count();
  co_return m;
}

awaitable<void> DownloadInto(std::string address, sd::ProtocolConfig cfg, std::promise<Measured>* done) {
  done->set_value(co_await Download(std::move(address), std::move(cfg)));
}

Measured TimedDownload(const std::string& address, const sd::ProtocolConfig& cfg) {
  const double self0 = SelfCpuSeconds(), nginx0 = ChildrenCpuSeconds();
  // The client half on a lane too, as a proxied connection's relay runs.
  std::promise<Measured> done;
  auto result = done.get_future();
  krav::SpawnOn(boost::asio::make_strand(krav::runtime::NextLane()), DownloadInto(address, cfg, &done), "bench download");
  auto m = result.get();
  m.cpuSelf = SelfCpuSeconds() - self0;
  m.cpuNginx = ChildrenCpuSeconds() - nginx0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gBytes = size_t(std::atoll(argv[1])) << 20;
  // More lanes than the CPUs the bench is pinned to: how a wide machine's
  // lane count behaves, measured on a few cores.
  if (const char* t = std::getenv("KRAV_BENCH_THREADS")) krav::runtime::Start(unsigned(std::atoi(t)));
  auto tunnelListener = *krav::net::socket::TcpListener::Listen(krav::AddrPort{krav::IpAddr::V4(127, 0, 0, 1), 0});
  auto legacyListener = *krav::net::socket::TcpListener::Listen(krav::AddrPort{krav::IpAddr::V4(127, 0, 0, 1), 0});
  auto tunnelCfg = BenchConfig("auto");
  auto legacyCfg = BenchConfig("legacy");
  ServeOnLanes(tunnelListener, sd::NewHTTPMaskTunnelServer(std::make_shared<sd::ProtocolConfig>(tunnelCfg)));
  ServeOnLanes(legacyListener, sd::NewHTTPMaskTunnelServer(std::make_shared<sd::ProtocolConfig>(legacyCfg)));
  krav::testsupport::NginxPeer nginx;
  const uint16_t front = krav::testsupport::FreeLoopbackPort();
  const uint16_t upstream = tunnelListener->Addr()->GetAddrPort()->port;
  if (!nginx.Start(fmt::format(R"(  map $http_upgrade $bench_connection {{ default upgrade; '' ''; }}
  server {{
    listen 127.0.0.1:{0};
    client_max_body_size 2m;
    location / {{
      proxy_pass http://127.0.0.1:{1};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $bench_connection;
    }}
  }}
)",
                               front, upstream),
                   front)) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", nginx.Log().c_str());
    return 1;
  }
  const std::string legacyAddr = "127.0.0.1:" + std::to_string(legacyListener->Addr()->GetAddrPort()->port);
  // KRAV_BENCH_DIRECT=1: the tunnels without nginx between the halves.
  const bool direct = std::getenv("KRAV_BENCH_DIRECT") != nullptr;
  const std::string frontAddr = "127.0.0.1:" + std::to_string(direct ? upstream : front);
  // Legacy runs again after each mode: each mode is set against the mean of
  // the legacy runs on either side of it, which a machine whose load drifts
  // during the run moves far less than one legacy run at the start.
  auto legacy = TimedDownload(legacyAddr, legacyCfg);
  std::printf("%zu MiB per mode\n%-8s %9.1f MiB/s  first byte %6.1f ms  cpu %.2f s%s\n", gBytes >> 20, "legacy",
              legacy.mibPerSecond, legacy.firstByteMs, legacy.cpuSelf, legacy.ok ? "" : "  (incomplete)");
  struct Goal {
    const char* mode;
    double goal;
  } goals[] = {{"ws", 0.8}, {"stream", 0.7}, {"poll", 0.5}};
  // KRAV_BENCH_MODES=stream,poll: only those modes (for profiling one).
  const char* only = std::getenv("KRAV_BENCH_MODES");
  for (const auto& g : goals) {
    if (only && std::string(only).find(g.mode) == std::string::npos) continue;
    auto m = TimedDownload(frontAddr, BenchConfig(g.mode));
    auto after = TimedDownload(legacyAddr, legacyCfg);
    const double anchor = (legacy.mibPerSecond + after.mibPerSecond) / 2;
    std::printf("%-8s %9.1f MiB/s  first byte %6.1f ms (+%.1f)  %.2f x legacy (goal %.1f)  cpu %.2f s + nginx %.2f s%s\n",
                g.mode, m.mibPerSecond, m.firstByteMs, m.firstByteMs - legacy.firstByteMs, m.mibPerSecond / anchor,
                g.goal, m.cpuSelf, m.cpuNginx, m.ok ? "" : "  (incomplete)");
    std::printf("%-8s %9.1f MiB/s  first byte %6.1f ms  cpu %.2f s%s\n", "legacy", after.mibPerSecond,
                after.firstByteMs, after.cpuSelf, after.ok ? "" : "  (incomplete)");
    legacy = after;
  }
  (void)tunnelListener->Close();
  (void)legacyListener->Close();
  return 0;
}
