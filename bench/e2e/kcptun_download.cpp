// A large download with curl from a loopback nginx through Shadowsocks
// (aes-128-gcm) carried by kcptun: the core's ss adapter with its kcptun
// plug-in (behind its mixed port, in this process) to kcptun-server, and
// shadowsocks-libev's ss-local through Debian's kcptun-client to the same
// kcptun-server, both in front of one ss-server, with the same kcptun
// settings, against the direct download, in one run. Prints the best of a
// few downloads per path, its ratio to the direct one, and the client
// side's CPU seconds per GiB (this process for the core; ss-local and
// kcptun-client together for the peers), with kcptun-server's beside it.
//
//   build/bench/e2e/krav_e2e_kcptun [MiB, default 1024] [runs, default 3] [all|core|peers]
#include "adapter/outbound/shadowsocks.hpp"
#include "common/structure/value.hpp"
#include "e2e.hpp"
#include "testing/kcptun_peers.hpp"
#include "testing/ss_peers.hpp"

#include <fmt/format.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;

using e2e::Cpu;
using e2e::GroupCpu;
using e2e::SelfCpu;

constexpr const char* kMethod = "aes-128-gcm";
constexpr const char* kKey = "bench kcptun key";

struct Path {
  std::string name;
  std::string proxyArgs;
  std::vector<pid_t> peers;  // process groups of the client side; empty: this process
  pid_t server = 0;          // kcptun-server's group, shown beside
};

// kcptun-client's defaults, which our plug-in's defaults are too.
std::vector<std::string> KcpFlags() {
  return {"--key", kKey, "--crypt", "aes", "--mode", "fast", "--ds", "10", "--ps", "3", "--quiet"};
}

std::shared_ptr<adapter::outbound::ShadowSocks> MakeAdapter(const std::string& password, uint16_t port) {
  auto entry = structure::ParseJSON(fmt::format(
      R"({{"name":"bench","server":"127.0.0.1","port":{},"password":"{}","cipher":"{}",)"
      R"("plugin":"kcptun","plugin-opts":{{"key":"{}","crypt":"aes","mode":"fast"}}}})",
      port, password, kMethod, kKey));
  adapter::outbound::ShadowSocksOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return nullptr;
  }
  auto ss = adapter::outbound::NewShadowSocks(option);
  if (!ss.ok()) {
    std::fprintf(stderr, "%s\n", ss.error().Message().c_str());
    return nullptr;
  }
  return *ss;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const size_t size = mib << 20;
  if (const char* t = std::getenv("KRAV_E2E_THREADS")) runtime::Start(static_cast<unsigned>(std::atoi(t)));
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx", kSsServerBin, kSsLocalBin, kKcptunServerBin, kKcptunClientBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir("krav-e2e-kcptun");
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
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";
  const std::string password = "bench-password";

  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string mixedAddr = mixed->Address();
  tunnel::SetMode(TunnelMode::Global);

  SsServer server;
  if (!server.Start(kMethod, password)) {
    std::fprintf(stderr, "ss-server did not start\n%s", server.Log().c_str());
    return 1;
  }
  KcptunServerPeer kcpServer;
  if (!kcpServer.Start(server.port, KcpFlags())) {
    std::fprintf(stderr, "kcptun-server did not start\n");
    return 1;
  }

  std::printf("%zu MiB from nginx on loopback with curl through ss (%s) over kcptun-server, best of %d\n", mib,
              kMethod, runs);
  std::printf("%-40s %10s %10s %12s %8s %8s %14s\n", "path", "MB/s", "of direct", "CPU s/GiB", "user", "sys",
              "kcptun-server");
  double directRate = 0;
  auto measure = [&](const Path& path) {
    auto cpu = [&path] {
      if (path.peers.empty()) return SelfCpu();
      Cpu sum{};
      for (pid_t p : path.peers) {
        Cpu c = GroupCpu(p);
        sum.user += c.user;
        sum.sys += c.sys;
      }
      return sum;
    };
    auto srv = [&path] {
      Cpu c = path.server ? GroupCpu(path.server) : Cpu{};
      return c.user + c.sys;
    };
    std::optional<double> best;
    const Cpu before = cpu();
    const double serverBefore = srv();
    int done = 0;
    for (int i = 0; i < runs; ++i) {
      auto s = e2e::CurlDownload(url, path.proxyArgs, size);
      if (s) ++done;
      if (s && (!best || *s < *best)) best = s;
    }
    const Cpu after = cpu();
    const double serverAfter = srv();
    const double gib = static_cast<double>(done) * static_cast<double>(size) / (1 << 30);
    const double user = done ? (after.user - before.user) / gib : 0;
    const double sys = done ? (after.sys - before.sys) / gib : 0;
    if (!best) {
      std::printf("%-40s %10s\n", path.name.c_str(), "failed");
      return;
    }
    double rate = static_cast<double>(size) / *best / 1e6;
    if (directRate == 0) directRate = rate;
    if (path.name == "direct")
      std::printf("%-40s %10.0f %10.2f\n", path.name.c_str(), rate, rate / directRate);
    else
      std::printf("%-40s %10.0f %10.2f %12.2f %8.2f %8.2f %14.2f\n", path.name.c_str(), rate, rate / directRate,
                  user + sys, user, sys, done ? (serverAfter - serverBefore) / gib : 0);
    std::fflush(stdout);
  };

  measure({"direct", "--noproxy '*'"});
  if (only != "peers") {
    auto ss = MakeAdapter(password, kcpServer.port);
    if (!ss) return 1;
    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    table["GLOBAL"] = adapter::NewProxy(ss);
    tunnel::UpdateProxies(table, {});
    measure({"core ss adapter + kcptun plug-in", "--socks5 " + mixedAddr, {}, kcpServer.process.Pid()});
    tunnel::UpdateProxies({}, {});
    (void)ss->Close();
  }
  if (only != "core") {
    KcptunClientPeer kcpClient;
    SsLocal local;
    if (kcpClient.Start(kcpServer.port, KcpFlags()) && local.Start(kMethod, password, kcpClient.port))
      measure({"ss-local + kcptun-client", "--socks5 127.0.0.1:" + std::to_string(local.port),
               {local.process.Pid(), kcpClient.process.Pid()}, kcpServer.process.Pid()});
    else
      std::printf("%-40s %10s\n", "ss-local + kcptun-client", "failed");
  }
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
