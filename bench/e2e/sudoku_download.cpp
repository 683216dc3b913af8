// A large download with curl from a loopback nginx through the core's mixed
// port (this process) and its sudoku adapter (legacy mask) to a KravCore
// that holds two `sudoku` listeners (packed and pure downlink; its flows go
// direct), beside shadowsocks-libev's ss-local with ss-server
// (chacha20-ietf-poly1305) and the direct download, in one run. Also the
// multiplex road on the packed listener. Prints each path's best rate, its
// ratio to the direct download, and the client side's CPU seconds per GiB
// (this process for the core; ss-local's process group) with its ratio to
// ss-local's. The goal: the packed downlink's client CPU at most 3 times
// ss-local's.
//
//   build-rel/bench/e2e/krav_e2e_sudoku [MiB, default 1024] [runs, default 3]
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/sudoku.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "e2e.hpp"
#include "../core_start.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/ss_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;
using e2e::Cpu;
using e2e::GroupCpu;
using e2e::SelfCpu;

constexpr const char* kSsMethod = "chacha20-ietf-poly1305";
constexpr const char* kSsPassword = "bench-ss-password";
// The adapters and both listeners in the written configuration use this one key; the two sides
// must agree on it.
constexpr const char* kSudokuKey = "bench sudoku key";

// Builds the adapter from a JSON proxy entry, decoded as a map into the option struct. Returns
// null after printing the error if decoding or construction fails; main checks for that before it
// measures anything.
std::shared_ptr<adapter::outbound::Sudoku> sudokuAdapter(uint16_t port, bool pure, const std::string& extra) {
  // extra is pasted right before the closing brace, so it must be empty or begin with a comma, as
  // in ,"http-mask-multiplex":"on". The values are not escaped, so a quote in the key would break
  // the JSON.
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"bench","server":"127.0.0.1","port":{},"key":"{}","enable-pure-downlink":{}{}}})", port,
                  kSudokuKey, pure ? "true" : "false", extra));
  adapter::outbound::SudokuOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return nullptr;
  }
  auto a = adapter::outbound::NewSudoku(option, "");
  if (!a.ok()) {
    std::fprintf(stderr, "%s\n", a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}

// adapter and peer decide how a path is measured: with an adapter, this process is the client and
// GLOBAL is switched to it; with a peer, that process group is the client; with neither, the
// download is direct and gets no CPU columns.
struct Path {
  std::string name;
  std::string proxyArgs;
  std::shared_ptr<ProxyAdapter> adapter;  // GLOBAL of this process; null: none
  pid_t peer = 0;                         // the client's process group when not this process
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx", kSsServerBin, kSsLocalBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir("krav-e2e-sudoku");
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "home");
  {
    // The file is sparse: only its length is set, so even a large size takes almost no disk space
    // and nginx serves zeros.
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

  // KravCore with the two listeners.
  const std::string home = (dir / "home").string();
  // The server core is a process of its own, so its CPU time stays apart from that of the
  // adapters, which run in this process.
  auto core = bench::StartInitialisedCore(KRAV_CORE_PATH, home, (dir / "core.log").string());
  if (!core) return 1;
  const uint16_t packedPort = FreeLoopbackPort(), purePort = FreeLoopbackPort();
  // The configuration has to be in the home folder before setupConfig is called. The listener
  // named pure leaves out enable-pure-downlink and so relies on its default, while its adapter
  // asks for the pure downlink explicitly.
  WriteFile(dir / "home" / "config.yaml",
            fmt::format("allow-lan: false\nmode: direct\nlog-level: warning\nlisteners:\n"
                        "  - {{name: packed, type: sudoku, listen: 127.0.0.1, port: {}, key: '{}',\n"
                        "     enable-pure-downlink: false, allow-private-destinations: true}}\n"
                        "  - {{name: pure, type: sudoku, listen: 127.0.0.1, port: {}, key: '{}',\n"
                        "     allow-private-destinations: true}}\n",
                        packedPort, kSudokuKey, purePort, kSudokuKey));
  // The argument is a JSON string holding the two characters {}, not an empty object. A call can
  // get through and still report an error, so the returned code is checked too.
  auto setup = core->Call("setupConfig", boost::json::value("{}"));
  if (!setup.ok() || setup->code != 0) {
    std::fprintf(stderr, "setupConfig failed\n%s", ReadFile(dir / "core.log").c_str());
    return 1;
  }
  (void)core->Call("startListener", nullptr);
  // The result of startListener is dropped, so the open ports are the sign of success. Both are
  // tried every 20 ms, for 10 seconds at most; the sleep is the loop's step and the timeout its
  // body.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !(LoopbackPortOpen(packedPort) && LoopbackPortOpen(purePort));
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the sudoku listeners did not open\n%s", ReadFile(dir / "core.log").c_str());
      return 1;
    }

  SsServer ssServer;
  SsLocal ssLocal;
  // The order matters: ss-local needs the port of a started ss-server, and the || skips it when
  // the server fails.
  if (!ssServer.Start(kSsMethod, kSsPassword) || !ssLocal.Start(kSsMethod, kSsPassword, ssServer.port)) {
    std::fprintf(stderr, "ss-server or ss-local did not start\n");
    return 1;
  }

  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string mixedArgs = "--socks5 " + mixed->Address();
  // In global mode what enters the mixed port goes to GLOBAL, so replacing that one table entry
  // changes the adapter under test while the port stays the same.
  tunnel::SetMode(TunnelMode::Global);

  // The order counts: direct comes first to set the base rate, and ss-local comes before the
  // adapters because their CPU ratio is divided by its figure.
  const std::vector<Path> paths = {
      {"direct", "--noproxy '*'", nullptr, 0},
      {"ss-local + ss-server", "--socks5 127.0.0.1:" + std::to_string(ssLocal.port), nullptr,
       ssLocal.process.Pid()},
      {"core sudoku, packed downlink", mixedArgs, sudokuAdapter(packedPort, false, ""), 0},
      {"core sudoku, pure downlink", mixedArgs, sudokuAdapter(purePort, true, ""), 0},
      {"core sudoku, packed, multiplex", mixedArgs,
       sudokuAdapter(packedPort, false, R"(,"http-mask-multiplex":"on")"), 0},
  };
  // Only the paths through the mixed port need an adapter; for the first two a null one is
  // intended.
  for (const auto& p : paths)
    if (p.proxyArgs == mixedArgs && !p.adapter) return 1;

  std::printf("%zu MiB from nginx on loopback with curl, legacy mask, best of %d; the server is KravCore\n", mib,
              runs);
  std::printf("%-34s %10s %10s %12s %8s %8s %10s %12s\n", "path", "MB/s", "of direct", "CPU s/GiB", "user", "sys",
              "of ss-local", "core server");
  double directRate = 0, ssCpu = 0;
  for (const auto& path : paths) {
    if (path.adapter) {
      tunnel::ProxyTable table;
      table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
      table["GLOBAL"] = adapter::NewProxy(path.adapter);
      tunnel::UpdateProxies(table, {});
    }
    auto cpu = [&path] { return path.peer ? GroupCpu(path.peer) : SelfCpu(); };
    auto serverCpu = [&core] {
      Cpu c = GroupCpu(core->Pid());
      return c.user + c.sys;
    };
    std::optional<double> best;
    // The CPU readings enclose all runs of a path, so the CPU figure is an average over them,
    // while the speed is that of the fastest run.
    const Cpu before = cpu();
    const double serverBefore = serverCpu();
    int done = 0;
    for (int i = 0; i < runs; ++i) {
      auto s = e2e::CurlDownload(url, path.proxyArgs, size);
      if (s) ++done;
      if (s && (!best || *s < *best)) best = s;
    }
    const Cpu after = cpu();
    const double serverAfter = serverCpu();
    if (!best) {
      std::printf("%-34s %10s\n", path.name.c_str(), "failed");
      continue;
    }
    // best is set here, so done is at least 1. Three downloads of 1024 MiB make 3 GiB; 6 CPU
    // seconds over them print as 2.000 per GiB.
    const double gib = static_cast<double>(done) * static_cast<double>(size) / (1 << 30);
    const double user = (after.user - before.user) / gib, sys = (after.sys - before.sys) / gib;
    // The rate is in units of 10^6 bytes: 1024 MiB in 0.5 s gives 2147 MB/s.
    const double rate = static_cast<double>(size) / *best / 1e6;
    // Zero means not yet set, so the first path that succeeds becomes the base, and its own ratio
    // is 1.00.
    if (directRate == 0) directRate = rate;
    if (!path.adapter && !path.peer) {
      std::printf("%-34s %10.0f %10.2f\n", path.name.c_str(), rate, rate / directRate);
    } else {
      // This is set before the ratio is printed, so ss-local's own row shows 1.00. If ss-local
      // failed, it stays 0 and the adapters' rows print 0.00 instead of dividing by zero.
      if (path.peer) ssCpu = user + sys;
      std::printf("%-34s %10.0f %10.2f %12.3f %8.3f %8.3f %10.2f", path.name.c_str(), rate, rate / directRate,
                  user + sys, user, sys, ssCpu > 0 ? (user + sys) / ssCpu : 0);
      // KravCore serves only the adapter paths, so the other rows end without this column.
      if (path.adapter)
        std::printf(" %12.3f", (serverAfter - serverBefore) / gib);
      std::printf("\n");
    }
    std::fflush(stdout);
    if (path.adapter) {
      // The table is emptied first, so GLOBAL no longer names the adapter when it is closed.
      tunnel::UpdateProxies({}, {});
      (void)path.adapter->Close();
    }
  }
  // The goal is only printed beside the figures; missing it does not change the exit status.
  std::printf("goal: packed downlink client CPU per GiB at most 3.00 x ss-local's\n");
  (void)mixed->Close();
  (void)core->Stop(std::chrono::seconds(10));
  tunnel::OnSuspend();
  return 0;
}
