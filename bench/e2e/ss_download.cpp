// A large download with curl from a loopback nginx through Shadowsocks: the
// core's ss adapter (behind its mixed port, in this process) and
// shadowsocks-libev's ss-local, both to ss-server, for aes-256-gcm and
// chacha20-ietf-poly1305, against the direct download, in one run. Prints
// the best of a few downloads per path, its ratio to the direct one, and the
// CPU seconds per GiB of the client side (this process for the core; the
// ss-local process).
//
// The user and system parts of the CPU seconds are shown too, and
// ss-server's CPU seconds per GiB for each client (both clients share its
// cost; when it is the slower end it sets the rate). A third
// argument "core" or "ss-local" measures only that client, a fourth only
// that method (for profiling).
//
//   build/bench/e2e/krav_e2e_ss [MiB, default 1024] [runs, default 3] [all|core|ss-local] [method]
#include "adapter/outbound/shadowsocks.hpp"
#include "common/structure/value.hpp"
#include "e2e.hpp"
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

struct Path {
  std::string name;
  std::string proxyArgs;
  pid_t peer = 0;    // the peer's process group; 0: this process (the core) or direct
  pid_t server = 0;  // ss-server's process group, whose CPU is shown too
};

std::shared_ptr<adapter::outbound::ShadowSocks> MakeAdapter(const std::string& method, const std::string& password,
                                                            uint16_t port) {
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","server":"127.0.0.1","port":{},"password":"{}","cipher":"{}"}})", port,
                  password, method));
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
  const std::string onlyMethod = argc > 4 ? argv[4] : "";
  const size_t size = mib << 20;
  // The runtime's thread count (default: one a core, 2 to 8).
  if (const char* t = std::getenv("KRAV_E2E_THREADS")) runtime::Start(static_cast<unsigned>(std::atoi(t)));
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx", kSsServerBin, kSsLocalBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir("krav-e2e-ss");
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "tmp");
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
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";
  const std::string password = "bench-password";

  // The core's tunnel; GLOBAL is switched to each method's adapter.
  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string mixedAddr = mixed->Address();
  tunnel::SetMode(TunnelMode::Global);

  std::printf("%zu MiB from nginx on loopback with curl through shadowsocks-libev's ss-server, best of %d\n", mib,
              runs);
  std::printf("%-40s %10s %10s %12s %8s %8s %10s\n", "path", "MB/s", "of direct", "CPU s/GiB", "user", "sys",
              "ss-server");
  double directRate = 0;
  auto measure = [&](const Path& path) {
    auto cpu = [&path] { return path.peer ? GroupCpu(path.peer) : SelfCpu(); };
    std::optional<double> best;
    auto server = [&path] {
      Cpu c = path.server ? GroupCpu(path.server) : Cpu{};
      return c.user + c.sys;
    };
    const Cpu before = cpu();
    const double serverBefore = server();
    int done = 0;
    for (int i = 0; i < runs; ++i) {
      auto s = e2e::CurlDownload(url, path.proxyArgs, size);
      if (s) ++done;
      if (s && (!best || *s < *best)) best = s;
    }
    const Cpu after = cpu();
    const double serverAfter = server();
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
      std::printf("%-40s %10.0f %10.2f %12.2f %8.2f %8.2f %10.2f\n", path.name.c_str(), rate, rate / directRate,
                  user + sys, user, sys, done ? (serverAfter - serverBefore) / gib : 0);
    std::fflush(stdout);
  };

  measure({"direct", "--noproxy '*'"});
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    if (!onlyMethod.empty() && onlyMethod != method) continue;
    SsServer server;
    if (!server.Start(method, password)) {
      std::fprintf(stderr, "ss-server did not start\n%s", server.Log().c_str());
      return 1;
    }
    auto ss = MakeAdapter(method, password, server.port);
    if (!ss) return 1;
    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    table["GLOBAL"] = adapter::NewProxy(ss);
    tunnel::UpdateProxies(table, {});
    if (only != "ss-local") measure({fmt::format("core ss adapter, {}", method), "--socks5 " + mixedAddr, 0, server.process.Pid()});
    if (only == "core") continue;
    SsLocal local;
    if (local.Start(method, password, server.port))
      measure({fmt::format("ss-local, {}", method), "--socks5 127.0.0.1:" + std::to_string(local.port),
               local.process.Pid(), server.process.Pid()});
    else
      std::printf("%-40s %10s\n", ("ss-local, " + std::string(method)).c_str(), "failed");
  }
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
