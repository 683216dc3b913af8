// A large download with curl from a loopback nginx through ss-local to two
// Shadowsocks servers in one run, per method: Debian's ss-server and the
// core's shadowsocks listener (the real tunnel, direct). Prints the best of
// a few downloads per path, its ratio to the direct one, and the server
// side's CPU seconds in it (ss-server's process; the core's whole process).
//
//   build/bench/e2e/krav_e2e_ss_server [size in MiB, default 1024] [runs, default 3]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "downloads.hpp"
#include "e2e.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/ss_peers.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace krav;
using namespace krav::testsupport;
using namespace krav::e2e;

// The core's listener runs in this process and uses the process-wide tunnel, so the tunnel is set
// up once before the loop. The peers belong to the loop body and are made anew for each method.
int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin, kSsServerBin, kSsLocalBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  NginxPeer nginx;
  uint16_t httpPort = FreeLoopbackPort();
  // fmt turns the doubled braces into single ones, so the text handed to Start still holds a
  // literal {dir}; only the port is filled in here.
  if (!nginx.Start(fmt::format("  sendfile on;\n  server {{ listen 127.0.0.1:{}; root {{dir}}/www; }}\n", httpPort),
                   httpPort)) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.Log().c_str());
    return 1;
  }
  {
    // ftruncate only sets the length, so no data is written: the file reads as zeros and the disk
    // has little part in the measured speed.
    int fd = ::open((nginx.Www() / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/big";
  const std::string password = "bench-password";

  log::SetLevel(log::LogLevel::SILENT);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  // In direct mode the listener's flows leave through DIRECT without any rule, which is why the
  // rule set above can be empty.
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});

  for (std::string method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SsServer debian;
    if (!debian.Start(method, password)) {
      std::fprintf(stderr, "ss-server did not start\n%s", debian.Log().c_str());
      return 1;
    }
    SsLocal toDebian;
    if (!toDebian.Start(method, password, debian.port)) return 1;
    listener::config::ShadowsocksServer s;
    s.Enable = true;
    // Port 0 lets the kernel pick a free port; the real one is read back from AddrList when
    // ss-local is started for this listener.
    s.Listen = "127.0.0.1:0";
    s.Cipher = method;
    s.Password = password;
    auto core = listener::shadowsocks::Listener::New(tunnel::Tunnel(), {}, s, {true, false, "bench"});
    if (!core.ok()) {
      std::fprintf(stderr, "shadowsocks listener: %s\n", core.error().Message().c_str());
      return 1;
    }
    // Both servers get the same client program, method and password, so the two proxied paths
    // differ in the server alone.
    SsLocal toCore;
    if (!toCore.Start(method, password, (*core)->AddrList().at(0)->GetAddrPort()->port)) return 1;
    pid_t serverPid = debian.process.Pid();
    // The direct path has no CPU function, as no proxy server takes part in it. ss-server is
    // measured by its pid, the core by this whole process.
    std::vector<Path> paths = {
        {"direct", "--noproxy '*'", nullptr},
        {"ss-server", "--socks5 127.0.0.1:" + std::to_string(toDebian.port),
         [serverPid] { return ProcessCpu(serverPid); }},
        {"core shadowsocks listener", "--socks5 127.0.0.1:" + std::to_string(toCore.port),
         [] { return CpuSeconds(); }},
    };
    std::printf("%s: %zu MiB from nginx on loopback with curl through ss-local, best of %d\n", method.c_str(), mib,
                runs);
    // The divisor is the download's size in GiB: 1.00 for 1024 MiB, 0.50 for 512 MiB.
    std::printf("(the CPU column is the server side's; per GiB: divide by %.2f)\n", double(size) / double(1 << 30));
    CompareDownloads(paths, url, size, runs);
    (void)(*core)->Close();
  }
  tunnel::OnSuspend();
  return 0;
}
