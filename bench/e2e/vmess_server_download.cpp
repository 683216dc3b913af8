// A large download with curl from a loopback nginx through v2ray 4.34's
// VMess client (aes-128-gcm over TCP, AEAD header) to two VMess servers in
// one run: v2ray's own and the core's vmess listener (the real tunnel,
// direct). Prints the best of a few downloads per path, its ratio to the
// direct one, and the server side's CPU seconds in it (the v2ray server's
// process; the core's whole process).
//
//   build/bench/e2e/krav_e2e_vmess_server [size in MiB, default 1024] [runs, default 3]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "downloads.hpp"
#include "e2e.hpp"
#include "listener/vmess/vmess.hpp"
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

namespace {

// Shared by both servers and both clients, so clientConf needs to vary nothing but ports.
constexpr const char* kBenchID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Config for a v2ray client from a SOCKS port to a VMess server port. alterId 0 selects the AEAD
// header, and the cipher is named outright because v2ray's automatic choice depends on the
// machine. Literal braces are doubled for fmt; the arguments go in as SOCKS port, server port, id.
std::string clientConf(uint16_t socks, uint16_t server) {
  return fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}}],
  "outbounds": [{{"protocol": "vmess", "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
    "users": [{{"id": "{}", "alterId": 0, "security": "aes-128-gcm"}}]}}]}}}}]
}})",
                     socks, server, kBenchID);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin, kV2rayBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  // No certificates are set up in this benchmark: VMess encrypts by itself and runs here over bare
  // TCP.
  NginxPeer nginx;
  uint16_t httpPort = FreeLoopbackPort();
  // {dir} survives formatting thanks to its doubled braces and reaches NginxPeer as literal text;
  // the port is the one field filled in here.
  if (!nginx.Start(fmt::format("  sendfile on;\n  server {{ listen 127.0.0.1:{}; root {{dir}}/www; }}\n", httpPort),
                   httpPort)) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.Log().c_str());
    return 1;
  }
  {
    // A file of zeros of exactly the size that the downloads are measured by, made without writing
    // its contents. It may come after nginx has started, since files are opened per request.
    int fd = ::open((nginx.Www() / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/big";

  V2rayPeer v2Server;
  uint16_t v2Port = FreeLoopbackPort();
  // The port goes in twice, once into the config and once as the port Start is to look for. The
  // freedom outbound sends requests straight to nginx, as direct mode does in the core.
  if (!v2Server.Start(fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
    "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                  v2Port, kBenchID),
                      v2Port)) {
    std::fprintf(stderr, "v2ray server did not start\n%s", v2Server.Log().c_str());
    return 1;
  }
  V2rayPeer toV2;
  uint16_t socksV2 = FreeLoopbackPort();
  // Started after its server is up, so the first download does not meet a closed port.
  if (!toV2.Start(clientConf(socksV2, v2Port), socksV2)) return 1;

  log::SetLevel(log::LogLevel::SILENT);
  // The table needs nothing but DIRECT, and the rules stay empty, because direct mode sends each
  // connection out without matching.
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  // Set running before the listener is created, so no connection reaches a tunnel that is not
  // started.
  tunnel::OnRunning();
  // Both address families in full, so the access check lets the loopback client in.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  listener::config::VmessServer s;
  s.Enable = true;
  // The kernel picks the port, which avoids a clash with the ports chosen above.
  s.Listen = "127.0.0.1:0";
  // The 0 is the alterId and has to agree with the one in clientConf.
  s.Users = {{"bench", kBenchID, 0}};
  auto core = listener::vmess::Listener::New(tunnel::Tunnel(), {}, s, {true, "bench"});
  if (!core.ok()) {
    std::fprintf(stderr, "vmess listener: %s\n", core.error().Message().c_str());
    return 1;
  }
  // This client cannot start together with the first one: its config needs the listener's port,
  // which exists after New has succeeded. Apart from the ports it is the same as the first.
  V2rayPeer toCore;
  uint16_t socksCore = FreeLoopbackPort();
  if (!toCore.Start(clientConf(socksCore, (*core)->AddrList().at(0)->GetAddrPort()->port), socksCore)) return 1;

  // Copied into the row's function below, so that the CPU column counts the v2ray server and
  // leaves out the client in front of it.
  pid_t serverPid = v2Server.process.Pid();
  // The core's function reads this whole process, tunnel and outbound included, which sets it
  // against v2ray's whole server process. The direct row has no server to charge.
  std::vector<Path> paths = {
      {"direct", "--noproxy '*'", nullptr},
      {"v2ray server", "--socks5 127.0.0.1:" + std::to_string(socksV2), [serverPid] { return ProcessCpu(serverPid); }},
      {"core vmess listener", "--socks5 127.0.0.1:" + std::to_string(socksCore), [] { return CpuSeconds(); }},
  };
  std::printf("%zu MiB from nginx on loopback with curl through v2ray 4.34's VMess client, best of %d\n", mib, runs);
  // For the default 1024 MiB the divisor is 1.00; 512 MiB gives 0.50, which doubles the printed
  // seconds.
  std::printf("(the CPU column is the server side's; per GiB: divide by %.2f)\n", double(size) / double(1 << 30));
  CompareDownloads(paths, url, size, runs);
  (void)(*core)->Close();
  // Runs after the listener is closed, so nothing new arrives while the tunnel stops.
  tunnel::OnSuspend();
  return 0;
}
