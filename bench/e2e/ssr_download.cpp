// A large download with curl from a loopback nginx through ShadowsocksR:
// the core's ssr adapter with origin, plain and aes-256-cfb (behind its
// mixed port, in this process) and shadowsocks-libev's ss-local with
// aes-256-cfb, both to ss-server; then, through the server half of
// core/testing (in this process too, so its CPU counts on both), origin
// with plain against auth_chain_a with tls1.2_ticket_auth on the same
// cipher. Against the direct download, in one run. Prints the best of a
// few downloads per path, its ratio to the direct one, and the CPU seconds
// per GiB of the client side (this process for the core; the ss-local
// process).
//
//   build/bench/e2e/krav_e2e_ssr [MiB, default 1024] [runs, default 3] [all|ss|half]
#include "adapter/outbound/ssr.hpp"
#include "common/structure/value.hpp"
#include "e2e.hpp"
#include "testing/ss_peers.hpp"
#include "testing/ssr_server.hpp"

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

std::shared_ptr<adapter::outbound::ShadowSocksR> MakeAdapter(const std::string& cipher, const std::string& obfs,
                                                             const std::string& protocol, const std::string& password,
                                                             uint16_t port) {
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","server":"127.0.0.1","port":{},"password":"{}","cipher":"{}",)"
                  R"("obfs":"{}","protocol":"{}"}})",
                  port, password, cipher, obfs, protocol));
  adapter::outbound::ShadowSocksROption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return nullptr;
  }
  auto r = adapter::outbound::NewShadowSocksR(option);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return nullptr;
  }
  return *r;
}

void Use(const std::shared_ptr<adapter::outbound::ShadowSocksR>& a) {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["GLOBAL"] = adapter::NewProxy(a);
  tunnel::UpdateProxies(table, {});
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "all";
  const size_t size = mib << 20;
  // The runtime's thread count (default: one a core, 2 to 8).
  if (const char* t = std::getenv("KRAV_E2E_THREADS")) runtime::Start(static_cast<unsigned>(std::atoi(t)));
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx", kSsServerBin, kSsLocalBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir("krav-e2e-ssr");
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

  std::printf("%zu MiB from nginx on loopback with curl through ShadowsocksR, best of %d\n", mib,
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
  const std::string cipher = "aes-256-cfb";
  if (only != "half") {
    SsServer server;
    if (!server.Start(cipher, password)) {
      std::fprintf(stderr, "ss-server did not start\n%s", server.Log().c_str());
      return 1;
    }
    auto a = MakeAdapter(cipher, "plain", "origin", password, server.port);
    if (!a) return 1;
    Use(a);
    measure({"core ssr origin/plain, " + cipher, "--socks5 " + mixedAddr, 0, server.process.Pid()});
    SsLocal local;
    if (local.Start(cipher, password, server.port))
      measure({"ss-local, " + cipher, "--socks5 127.0.0.1:" + std::to_string(local.port), local.process.Pid(),
               server.process.Pid()});
    else
      std::printf("%-40s %10s\n", ("ss-local, " + cipher).c_str(), "failed");
  }
  std::vector<std::pair<const char*, const char*>> halves = {{"plain", "origin"},
                                                             {"tls1.2_ticket_auth", "auth_chain_a"}};
  if (only == "ss") halves.clear();
  for (auto [obfs, protocol] : halves) {
    ssrsrv::Settings set;
    set.cipher = cipher;
    set.password = password;
    set.obfs = obfs;
    set.protocol = protocol;
    SsrServer server(set);
    auto a = MakeAdapter(cipher, obfs, protocol, password, server.port);
    if (!a) return 1;
    Use(a);
    measure({fmt::format("core+server half {}/{}", protocol, obfs), "--socks5 " + mixedAddr});
  }
  (void)mixed->Close();
  tunnel::OnSuspend();
  return 0;
}
