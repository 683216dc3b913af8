// A large download with curl from a loopback nginx through v2ray 4.34's
// VLESS client (TLS) to two VLESS servers in one run: v2ray's own and the
// core's vless listener (the real tunnel, direct). Prints the best of a few
// downloads per path, its ratio to the direct one, and the server side's
// CPU seconds in it (v2ray's server process; the core's whole process).
//
//   build/bench/e2e/krav_e2e_vless_server [size in MiB, default 1024] [runs, default 3]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "downloads.hpp"
#include "e2e.hpp"
#include "listener/vless/vless.hpp"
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

// Both servers accept this id, so one client config fits either of them.
constexpr const char* kId = "2f6a1d3c-8b4e-4f5a-9c7d-1e2f3a4b5c6d";

// Config for a v2ray client that takes SOCKS on one port and speaks VLESS over TLS to the other.
// With the system roots disabled and the given CA marked for verification, the server must show a
// certificate from that CA for localhost. Doubled braces are literal ones; the four arguments fill
// the rest in order.
std::string ClientConf(uint16_t socks, uint16_t server, const std::string& ca) {
  return fmt::format(R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}}],
  "outbounds": [{{"protocol": "vless",
    "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
    "streamSettings": {{"network": "tcp", "security": "tls", "tlsSettings": {{"serverName": "localhost",
      "disableSystemRoot": true, "certificates": [{{"usage": "verify", "certificateFile": "{}"}}]}}}}}}]}})",
                     socks, server, kId, ca);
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

  TempDir dir("krav-e2e-vless-server");
  // Used in two forms: file paths for the v2ray processes, and PEM text for the core's listener.
  TestPKI pki(dir.path());
  NginxPeer nginx;
  uint16_t httpPort = FreeLoopbackPort();
  // The doubled braces around dir leave a literal {dir} in the text handed to NginxPeer, while the
  // port is filled in here. It is passed a second time as the port Start is to look for.
  if (!nginx.Start(fmt::format("  sendfile on;\n  server {{ listen 127.0.0.1:{}; root {{dir}}/www; }}\n", httpPort),
                   httpPort)) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.Log().c_str());
    return 1;
  }
  {
    // nginx opens files per request, so this one may appear after the server is up. ftruncate
    // makes it a run of zeros of the wanted length without writing them.
    int fd = ::open((nginx.Www() / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/big";

  // v2ray's own VLESS server.
  V2rayPeer v2server;
  uint16_t v2port = FreeLoopbackPort();
  // Plain TCP with TLS and no flow, matching what ClientConf sends, so that the same client
  // settings work against this server and the core's listener.
  std::string serverConf = fmt::format(R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
    "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}},
    "streamSettings": {{"network": "tcp", "security": "tls",
      "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
                                       v2port, kId, pki.certFile, pki.keyFile);
  if (!v2server.Start(serverConf, v2port)) {
    std::fprintf(stderr, "v2ray server did not start\n%s", v2server.Log().c_str());
    return 1;
  }

  // The core: the real tunnel, direct, and its vless listener.
  log::SetLevel(log::LogLevel::SILENT);
  // DIRECT is the one outbound needed: the listener's connections go straight on to nginx, as the
  // freedom outbound does for v2ray's server.
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  // Empty, because direct mode picks the outbound without consulting rules.
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  // The tunnel is running before the listener opens, so the first client connection finds it
  // ready. OnSuspend at the end is the counterpart.
  tunnel::OnRunning();
  // The two prefixes cover the whole of IPv4 and IPv6, so the inbound address check does not turn
  // the loopback clients away.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  listener::config::VlessServer s;
  s.Enable = true;
  // Port 0 lets the kernel choose; the real port is read from the listener's address list when the
  // client config is written.
  s.Listen = "127.0.0.1:0";
  s.Users = {{"bench", kId, ""}};
  // Certificate chain as text, leaf before CA.
  s.Certificate = pki.leaf.certPem + pki.ca.certPem;
  s.PrivateKey = pki.leaf.keyPem;
  auto core = listener::vless::Listener::New(tunnel::Tunnel(), {}, s, {true, "bench"});
  if (!core.ok()) {
    std::fprintf(stderr, "vless listener: %s\n", core.error().Message().c_str());
    return 1;
  }

  // Two client processes that differ in their SOCKS port and target port, so a difference between
  // the two proxied rows comes from the server side.
  V2rayPeer toV2, toCore;
  uint16_t socksV2 = FreeLoopbackPort(), socksCore = FreeLoopbackPort();
  // The listener must exist by now, as its port is known once it is bound. Start also gets each
  // SOCKS port, the one curl will dial.
  if (!toV2.Start(ClientConf(socksV2, v2port, pki.caFile), socksV2) ||
      !toCore.Start(ClientConf(socksCore, (*core)->AddrList().at(0)->GetAddrPort()->port, pki.caFile), socksCore)) {
    std::fprintf(stderr, "v2ray clients did not start\n");
    return 1;
  }

  // The server's pid, not a client's: the two v2ray clients do the same work in both rows and stay
  // out of the CPU column.
  pid_t serverPid = v2server.process.Pid();
  // The direct row has no CPU source. The core's counter covers this whole process, so it holds
  // tunnel and direct outbound as well as the listener.
  std::vector<Path> paths = {
      {"direct", "--noproxy '*'", nullptr},
      {"v2ray vless server", "--socks5 127.0.0.1:" + std::to_string(socksV2),
       [serverPid] { return ProcessCpu(serverPid); }},
      {"core vless listener", "--socks5 127.0.0.1:" + std::to_string(socksCore), [] { return CpuSeconds(); }},
  };
  std::printf("%zu MiB from nginx on loopback with curl through v2ray 4.34's VLESS client over TLS, best of %d\n",
              mib, runs);
  // The CPU column is for one whole download: a size of 2048 MiB makes the divisor 2.00.
  std::printf("(the CPU column is the server side's; per GiB: divide by %.2f)\n", double(size) / double(1 << 30));
  CompareDownloads(paths, url, size, runs);
  (void)(*core)->Close();
  tunnel::OnSuspend();
  return 0;
}
