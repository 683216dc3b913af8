// A large download with curl from a loopback nginx through Trojan: the
// core's trojan adapter (behind its mixed port) and the Debian trojan
// client, both to the Debian trojan server, against the direct download,
// in one run. Prints the best of a few downloads per path, its ratio to the
// direct one, and the CPU seconds the client side spent on it (the core's
// whole process; the trojan client's process).
//
//   build/bench/e2e/krav_e2e_trojan [size in MiB, default 1024] [runs, default 3]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/trojan.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "listener/mixed/mixed.hpp"
#include "downloads.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;

using namespace krav::e2e;

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin, kTrojanBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }

  TempDir dir("krav-e2e-trojan");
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
  TrojanServer server;
  if (!server.Start(pki, password, httpPort)) {
    std::fprintf(stderr, "trojan server did not start\n%s", server.Log().c_str());
    return 1;
  }
  TrojanClient client;
  bool haveClient = client.Start(pki, password, server.port);

  // The core in global mode with the trojan adapter.
  log::SetLevel(log::LogLevel::SILENT);
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);
  auto entry = structure::ParseJSON(fmt::format(
      R"({{"name":"bench","type":"trojan","server":"127.0.0.1","port":{},"password":"{}","sni":"localhost"}})",
      server.port, password));
  adapter::outbound::TrojanOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  auto trojan = adapter::outbound::NewTrojan(option);
  if (!trojan.ok()) {
    std::fprintf(stderr, "%s\n", trojan.error().Message().c_str());
    return 1;
  }
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["GLOBAL"] = adapter::NewProxy(*trojan);
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Global);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  auto mixed = listener::mixed::New("127.0.0.1:0", tunnel::Tunnel(), {});
  if (!mixed.ok()) {
    std::fprintf(stderr, "mixed port: %s\n", mixed.error().Message().c_str());
    return 1;
  }

  std::vector<Path> paths = {
      {"direct", "--noproxy '*'", nullptr},
      {"core trojan adapter", "--socks5 " + (*mixed)->Address(), [] { return CpuSeconds(); }},
  };
  if (haveClient) {
    pid_t pid = client.process.Pid();
    paths.push_back({"trojan client", "--socks5 127.0.0.1:" + std::to_string(client.port), [pid] { return ProcessCpu(pid); }});
  }

  std::printf("%zu MiB from nginx on loopback with curl through trojan 1.16's server, best of %d\n", mib, runs);
  CompareDownloads(paths, url, size, runs);
  (void)(*mixed)->Close();
  tunnel::OnSuspend();
  return 0;
}
