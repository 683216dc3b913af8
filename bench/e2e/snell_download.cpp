// A large download with curl from a loopback nginx through the core's
// mixed port (this process) and its snell adapter, versions 4 and 3, to
// the test Snell server, against the ss adapter with aes-128-gcm to our own
// Shadowsocks server side, in one run; the servers run in another process
// (this program with "serve"). Prints the best rate of a few downloads per
// path and this process's CPU seconds per GiB, and each Snell path's ratio
// to the ss one (the goal: at most 1.1): of the totals, and the median and
// range of each round's own ratios (on a loaded machine these scatter less).
// KRAV_BENCH_RUNS=1 prints each download.
//
// Then 1,000 short requests (dial, 64 bytes and our end, the 64 bytes
// back and the server's end, close) to a loopback echo through snell version 4 with reuse and
// without, one at a time: connections per second of each (the goal: reuse
// at least 2 times the other).
//
//   build/bench/e2e/krav_e2e_snell [MiB, default 1024] [runs, default 3] [requests, default 1000] [ss|v4|v3]
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/outbound/snell.hpp"
#include "common/structure/structure.hpp"
#include "common/structure/value.hpp"
#include "e2e.hpp"
#include "net/relay/relay.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/snell_server.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/socks5/socks5.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;
using e2e::Cpu;
using e2e::SelfCpu;

const std::string kPsk = "bench-snell-psk";
const std::string kSsPassword = "bench-ss-password";

// Our own Shadowsocks server side: the AEAD stream, the target address,
// then the relay.
awaitable<void> ssServe(StreamConnPtr raw, transport::shadowsocks::CipherPtr cipher) {
  auto c = cipher->StreamConn(raw);
  auto dst = co_await transport::socks5::ReadAddr0(*c);
  if (!dst.ok()) co_return;
  auto ip = IpAddr::Parse(dst->Host());
  if (!ip.ok()) co_return;
  const AddrPort to{*ip, dst->Port()};
  auto up = co_await net::socket::TcpConn::Connect(to);
  if (!up.ok()) co_return;
  co_await net::Relay(c, *up);
}

awaitable<void> ssAccept(std::shared_ptr<net::socket::TcpListener> l, transport::shadowsocks::CipherPtr cipher) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    SpawnOn(net::socket::ConnStrand(*c), ssServe(*c, cipher), "bench ss connection");
  }
}

int serve(char** argv) {
  log::SetLevel(log::LogLevel::SILENT);
  SnellServer::Options o;
  o.psk = kPsk;
  o.version = 4;
  o.port = uint16_t(std::atoi(argv[2]));
  SnellServer v4(o);
  o.version = 3;
  o.port = uint16_t(std::atoi(argv[3]));
  SnellServer v3(o);
  auto cipher = transport::shadowsocks::PickCipher("aes-128-gcm", {}, kSsPassword);
  auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), uint16_t(std::atoi(argv[4]))});
  if (!cipher.ok() || !l.ok()) return 1;
  Spawn(ssAccept(*l, *cipher), "bench ss server");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

template <class Option, class Made>
std::shared_ptr<Made> make(const std::string& json, Result<std::shared_ptr<Made>> (*ctor)(const Option&, std::string)) {
  auto entry = structure::ParseJSON(json);
  Option option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return nullptr;
  }
  auto a = ctor(option, "");
  if (!a.ok()) {
    std::fprintf(stderr, "%s\n", a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}

std::shared_ptr<adapter::outbound::Snell> snellAdapter(uint16_t port, int version, bool reuse) {
  return make<adapter::outbound::SnellOption, adapter::outbound::Snell>(
      fmt::format(R"({{"name":"bench","server":"127.0.0.1","port":{},"psk":"{}","version":{},"reuse":{}}})", port, kPsk,
                  version, reuse),
      &adapter::outbound::NewSnell);
}

// One short request; the answer is read to the server's end mark, so a
// pooled stream goes back.
awaitable<bool> shortRequest(std::shared_ptr<ProxyAdapter> a, uint16_t port) {
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return false;
  ConnPtr conn = *c;
  std::vector<uint8_t> out(64, 'x'), in(64);
  // The request and our end at once, as a client that sends and then waits
  // for the whole answer.
  bool ok = (co_await conn->Write(out)).ok();
  (void)conn->CloseWrite();
  ok = ok && (co_await net::ReadFull(*conn, in)).ok();
  while (ok) {
    auto r = co_await conn->Read(in);
    if (!r.ok()) break;
  }
  (void)conn->Close();
  co_return ok;
}

double requests(std::shared_ptr<adapter::outbound::Snell> a, uint16_t port, int n, int& failed) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!Await(shortRequest(a, port))) ++failed;
    // The stream goes back once our end mark is out (on the runtime's
    // threads): a short spin for it, as the next connection of a user
    // would come a moment later.
    if (a->Reuse()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (a->IdleStreams() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "serve") return serve(argv);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int n = argc > 3 ? std::atoi(argv[3]) : 1000;
  // "ss", "v4" or "v3": that download alone, no requests (for profiling).
  const std::string only = argc > 4 ? argv[4] : "";
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir("krav-e2e-snell");
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "tmp");
  {
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  e2e::Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const uint16_t v4Port = FreeLoopbackPort(), v3Port = FreeLoopbackPort(), ssPort = FreeLoopbackPort();
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  PeerProcess server;
  if (!server.Start({self, "serve", std::to_string(v4Port), std::to_string(v3Port), std::to_string(ssPort)},
                    (dir / "server.log").string()) ||
      !server.WaitForPort(v4Port) || !server.WaitForPort(v3Port) || !server.WaitForPort(ssPort)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";

  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string proxyArgs = "--socks5 " + mixed->Address();
  tunnel::SetMode(TunnelMode::Global);

  struct Path {
    std::string key, name;
    std::shared_ptr<ProxyAdapter> adapter;
  };
  std::vector<Path> paths = {
      {"ss", "ss aes-128-gcm (our server side)",
       make<adapter::outbound::ShadowSocksOption, adapter::outbound::ShadowSocks>(
           fmt::format(R"({{"name":"bench","server":"127.0.0.1","port":{},"password":"{}","cipher":"aes-128-gcm"}})",
                       ssPort, kSsPassword),
           &adapter::outbound::NewShadowSocks)},
      {"v4", "snell v4", snellAdapter(v4Port, 4, false)},
      {"v3", "snell v3", snellAdapter(v3Port, 3, false)},
  };
  std::printf("%zu MiB from nginx on loopback with curl through the core's mixed port, best of %d"
              " (the paths take turns and each round starts one path later, so neither a change of the"
              " machine's load nor a place in the round falls on one path)\n",
              mib, runs);
  struct Tally {
    std::optional<double> best;
    int done = 0;
    Cpu cpu;
    std::vector<double> ratios;  // of each round's ss download
    std::vector<std::vector<double>> byPlace;  // by place in the round
  };
  std::vector<Tally> tallies(paths.size());
  for (auto& t : tallies) t.byPlace.resize(paths.size());
  const bool each = std::getenv("KRAV_BENCH_RUNS") != nullptr;
  for (int i = 0; i < runs; ++i) {
    std::vector<double> round(paths.size(), 0);
    for (size_t j = 0; j < paths.size(); ++j) {
      const size_t k = (j + size_t(i)) % paths.size();
      if (!paths[k].adapter) return 1;
      if (!only.empty() && paths[k].key != only) continue;
      tunnel::ProxyTable table;
      table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
      table["GLOBAL"] = adapter::NewProxy(paths[k].adapter);
      tunnel::UpdateProxies(table, {});
      const Cpu before = SelfCpu();
      auto s = e2e::CurlDownload(url, proxyArgs, size);
      const Cpu after = SelfCpu();
      auto& t = tallies[k];
      if (!s) continue;
      ++t.done;
      t.cpu.user += after.user - before.user;
      t.cpu.sys += after.sys - before.sys;
      round[k] = (after.Total() - before.Total()) / (double(size) / (1 << 30));
      t.byPlace[j].push_back(round[k]);
      if (!t.best || *s < *t.best) t.best = s;
      if (each)
        std::fprintf(stderr, "round %d, place %zu: %-4s %.3f CPU s/GiB, %.0f MB/s\n", i, j, paths[k].key.c_str(),
                     round[k], double(size) / *s / 1e6);
    }
    if (round[0] > 0)
      for (size_t k = 1; k < paths.size(); ++k)
        if (round[k] > 0) tallies[k].ratios.push_back(round[k] / round[0]);
  }
  auto medianOf = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("%-36s %10s %12s %8s %8s %10s %22s\n", "path", "MB/s", "CPU s/GiB", "user", "sys", "of ss CPU",
              "rounds' ratios: median");
  double ssCpu = 0;
  for (size_t k = 0; k < paths.size(); ++k) {
    const auto& t = tallies[k];
    if (!only.empty() && paths[k].key != only) continue;
    if (!t.best) {
      std::printf("%-36s %10s\n", paths[k].name.c_str(), "failed");
      continue;
    }
    const double gib = double(t.done) * double(size) / (1 << 30);
    const double user = t.cpu.user / gib, sys = t.cpu.sys / gib;
    if (ssCpu == 0) ssCpu = user + sys;
    std::printf("%-36s %10.0f %12.3f %8.3f %8.3f %10.2f", paths[k].name.c_str(), double(size) / *t.best / 1e6,
                user + sys, user, sys, (user + sys) / ssCpu);
    if (!t.ratios.empty())
      std::printf(" %10.2f (%.2f-%.2f)", medianOf(t.ratios), *std::min_element(t.ratios.begin(), t.ratios.end()),
                  *std::max_element(t.ratios.begin(), t.ratios.end()));
    std::printf("\n");
  }
  // The CPU of a download by its place in the round: a path that costs more
  // later in a round shows it here.
  std::printf("median CPU s/GiB by place in the round:");
  for (size_t j = 0; j < paths.size(); ++j) {
    std::vector<double> all;
    for (const auto& t : tallies) all.insert(all.end(), t.byPlace[j].begin(), t.byPlace[j].end());
    std::printf("  %zu: %.3f", j, medianOf(all));
  }
  std::printf("\n");
  std::fflush(stdout);
  if (!only.empty()) return 0;

  TcpEcho echo;
  std::printf("\n%d short requests (64 bytes each way) to a loopback echo, one at a time\n", n);
  std::printf("%-36s %10s %12s %8s\n", "path", "seconds", "conn/s", "failed");
  double plainRate = 0;
  for (bool reuse : {false, true}) {
    auto a = snellAdapter(v4Port, 4, reuse);
    if (!a) return 1;
    int failed = 0;
    (void)requests(a, echo.port, 20, failed);  // warm up
    failed = 0;
    const double seconds = requests(a, echo.port, n, failed);
    const double rate = double(n) / seconds;
    if (!reuse) plainRate = rate;
    std::printf("%-36s %10.3f %12.0f %8d", reuse ? "snell v4, reuse" : "snell v4, a connection each", seconds, rate,
                failed);
    if (reuse) std::printf("   %.2f x without", rate / plainRate);
    std::printf("\n");
  }
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
