// Test support: one DNS-over-HTTPS origin on a loopback port, served by
// two Debian peers that each may be up or down: ngtcp2's example server
// `gtlsserver` (HTTP/3 over UDP) and nginx (HTTP/1.1 and HTTP/2 over
// TLS/TCP). Both answer /dns-query with a canned reply file, each with its
// own address in it, so a test sees which protocol answered.
#pragma once

#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";

class DohPair {
 public:
  MadeCert ca = MakeCert("krav test doh ca", "", true, nullptr);
  MadeCert leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);

  // quicReply and tlsReply: the packed replies each side serves.
  DohPair(const std::filesystem::path& dir, std::string_view quicReply, std::string_view tlsReply) : dir_(dir) {
    std::filesystem::create_directories(dir / "h3");
    std::filesystem::create_directories(dir / "www");
    WriteFile(dir / "cert.pem", leaf.certPem);
    WriteFile(dir / "key.pem", leaf.keyPem);
    WriteFile(dir / "h3" / "dns-query", quicReply);
    WriteFile(dir / "www" / "reply.bin", tlsReply);
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      uint16_t p = FreeLoopbackPort(SOCK_DGRAM);
      if (Bindable(p, SOCK_STREAM)) port_ = p;
    }
  }
  ~DohPair() {
    quic_.Stop();
    tls_.Stop();
  }

  static bool Available() { return HaveProgram(kGtlsServer) && HaveProgram(kNginx); }
  uint16_t Port() const { return port_; }
  std::string Url(std::string_view pathAndQuery = "/dns-query") const {
    return fmt::format("https://127.0.0.1:{}{}", port_, pathAndQuery);
  }

  // One more file the HTTP/3 side serves (at /name).
  void ServeOverQuic(std::string_view name, std::string_view data) { WriteFile(dir_ / "h3" / name, data); }

  // HTTP/3 on the UDP port; true once the server holds the port.
  bool StartQuic() {
    const std::string d = dir_.string();
    if (!quic_.Start({kGtlsServer, "-q", "-d", d + "/h3", "127.0.0.1", std::to_string(port_), d + "/key.pem",
                      d + "/cert.pem"},
                     d + "/gtlsserver.log"))
      return false;
    for (int i = 0; i < 250; ++i) {
      if (!Bindable(port_, SOCK_DGRAM)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void StopQuic() { quic_.Stop(); }

  // HTTPS (HTTP/1.1 and HTTP/2) on the TCP port, logging every request.
  bool StartTls() {
    const std::string d = dir_.string();
    const std::string server = fmt::format(
        "listen 127.0.0.1:{0} ssl http2; ssl_certificate {1}/cert.pem; ssl_certificate_key {1}/key.pem;"
        " root {1}/www; access_log {1}/tls.log;"
        " location = /dns-query {{ default_type application/dns-message; try_files /reply.bin =404; }}",
        port_, d);
    if (!StartNginx(tls_, dir_ / "nginx", server)) return false;
    return tls_.WaitForPort(port_);
  }
  void StopTls() { tls_.Stop(); }
  std::string TlsLog() const { return ReadFile(dir_ / "tls.log"); }
  std::string QuicLog() const { return ReadFile(dir_ / "gtlsserver.log"); }

 private:
  static bool Bindable(uint16_t port, int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  PeerProcess quic_, tls_;
};

}  // namespace krav::testsupport
