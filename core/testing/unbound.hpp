// Test support: unbound on free loopback ports, answering from local-data
// lines only (no recursion), over UDP/TCP, TLS (tls-port) and HTTPS
// (https-port, HTTP/2 at /dns-query), with a server certificate for
// "localhost" and 127.0.0.1 signed by a CA of the test's own.
#pragma once

#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kUnbound = "/usr/sbin/unbound";

class Unbound {
 public:
  TempDir dir{"krav-unbound"};
  PeerProcess process;
  MadeCert ca = MakeCert("krav test dns ca", "", true, nullptr);
  MadeCert leaf;
  uint16_t port = 0, tlsPort = 0, httpsPort = 0;
  // Set before Run: the UDP/TCP port to serve on (53 for a system
  // resolver in a namespace of the test's own); 0 takes a free one.
  uint16_t fixedPort = 0;

  // localData: unbound local-data records ("a.example. 60 IN A 192.0.2.1"),
  // all under the static zone "example."; san: the server certificate's
  // names.
  bool Run(const std::vector<std::string>& localData, const std::string& san = "DNS:localhost,IP:127.0.0.1") {
    leaf = MakeCert("localhost", san, false, &ca);
    // A port another test took between the choice and the bind costs a
    // new try with new ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = fixedPort ? fixedPort : FreeLoopbackPort();
      tlsPort = FreeLoopbackPort();
      httpsPort = FreeLoopbackPort();
      if (port == tlsPort || port == httpsPort || tlsPort == httpsPort) continue;
      if (Start(localData)) return true;
      process.Stop();
    }
    return false;
  }

 private:
  bool Start(const std::vector<std::string>& localData) {
    WriteFile(dir / "key.pem", leaf.keyPem);
    WriteFile(dir / "cert.pem", leaf.certPem);
    std::string data;
    for (const auto& d : localData) data += fmt::format("  local-data: '{}'\n", d);
    const std::string d = dir.path().string();
    WriteFile(dir / "unbound.conf", fmt::format(R"(server:
  verbosity: 2
  log-queries: yes
  username: ""
  chroot: ""
  directory: "{0}"
  pidfile: "{0}/unbound.pid"
  use-syslog: no
  do-daemonize: no
  do-ip6: no
  num-threads: 1
  interface: 127.0.0.1@{1}
  interface: 127.0.0.1@{2}
  interface: 127.0.0.1@{3}
  tls-port: {2}
  https-port: {3}
  tls-service-key: "{0}/key.pem"
  tls-service-pem: "{0}/cert.pem"
  incoming-num-tcp: 64
  module-config: "iterator"
  local-zone: "example." static
{4}remote-control:
  control-enable: no
)",
                                                d, port, tlsPort, httpsPort, data));
    if (!process.Start({kUnbound, "-d", "-c", d + "/unbound.conf"}, d + "/unbound.out")) return false;
    return process.WaitForPort(port) && process.WaitForPort(tlsPort) && process.WaitForPort(httpsPort);
  }

 public:
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port); }
  std::string TlsAddr() const { return fmt::format("127.0.0.1:{}", tlsPort); }
  std::string HttpsUrl() const { return fmt::format("https://127.0.0.1:{}/dns-query", httpsPort); }
  std::string Output() const { return ReadFile(dir / "unbound.out"); }
};

}  // namespace krav::testsupport
