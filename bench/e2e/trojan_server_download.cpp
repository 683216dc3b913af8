// A large download with curl from a loopback nginx through trojan 1.16's
// client to two Trojan servers in one run: Debian's trojan server and the
// core's trojan listener (TLS, the real tunnel, direct). Prints the best of
// a few downloads per path, its ratio to the direct one, and the server
// side's CPU seconds in it (the trojan server's process; the core's whole
// process) with the CPU seconds per GiB.
//
//   build/bench/e2e/krav_e2e_trojan_server [size in MiB, default 1024] [runs, default 3]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "downloads.hpp"
#include "e2e.hpp"
#include "listener/trojan/trojan.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace krav;
using namespace krav::testsupport;
using namespace krav::e2e;

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin, kTrojanBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }

  TempDir dir("krav-e2e-trojan-server");
  TestPKI pki(dir.path());
  NginxPeer nginx;
  uint16_t httpPort = FreeLoopbackPort();
  if (!nginx.Start(fmt::format("  sendfile on;\n  server {{ listen 127.0.0.1:{}; root {{dir}}/www; }}\n", httpPort),
                   httpPort)) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.Log().c_str());
    return 1;
  }
  {
    int fd = ::open((nginx.Www() / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/big";
  const std::string password = "bench-password";

  TrojanServer debian;
  if (!debian.Start(pki, password, httpPort)) {
    std::fprintf(stderr, "trojan server did not start\n%s", debian.Log().c_str());
    return 1;
  }
  TrojanClient toDebian;
  if (!toDebian.Start(pki, password, debian.port)) return 1;

  // The core: the real tunnel, direct, and its trojan listener.
  log::SetLevel(log::LogLevel::SILENT);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  listener::config::TrojanServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"bench", password}};
  s.Certificate = pki.leaf.certPem + pki.ca.certPem;
  s.PrivateKey = pki.leaf.keyPem;
  auto core = listener::trojan::Listener::New(tunnel::Tunnel(), {}, s, {true, "bench"});
  if (!core.ok()) {
    std::fprintf(stderr, "trojan listener: %s\n", core.error().Message().c_str());
    return 1;
  }
  TrojanClient toCore;
  if (!toCore.Start(pki, password, (*core)->AddrList().at(0)->GetAddrPort()->port)) return 1;

  pid_t serverPid = debian.process.Pid();
  std::vector<Path> paths = {
      {"direct", "--noproxy '*'", nullptr},
      {"trojan server", "--socks5 127.0.0.1:" + std::to_string(toDebian.port),
       [serverPid] { return ProcessCpu(serverPid); }},
      {"core trojan listener", "--socks5 127.0.0.1:" + std::to_string(toCore.port), [] { return CpuSeconds(); }},
  };
  std::printf("%zu MiB from nginx on loopback with curl through trojan 1.16's client, best of %d\n", mib, runs);
  std::printf("(the CPU column is the server side's; per GiB: divide by %.2f)\n", double(size) / double(1 << 30));
  CompareDownloads(paths, url, size, runs);
  (void)(*core)->Close();
  tunnel::OnSuspend();
  return 0;
}
