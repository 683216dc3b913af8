// Test support: the peers of the stream transports and Trojan, each on free
// loopback ports with its configuration and log in a folder of its own:
// nginx (plain, TLS, WebSocket proxy_pass, grpc_pass), the Debian trojan
// server, v2ray, dnsmasq and python3 scripts (websockets, grpcio). Every
// process is stopped by its id when the value goes.
#pragma once

#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kNginxBin = "/usr/sbin/nginx";
inline constexpr const char* kTrojanBin = "/usr/bin/trojan";
inline constexpr const char* kV2rayBin = "/usr/bin/v2ray";
inline constexpr const char* kDnsmasqBin = "/usr/sbin/dnsmasq";
inline constexpr const char* kPython3 = "/usr/bin/python3";
inline constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

// A test CA and a server certificate for "localhost" and 127.0.0.1, written
// as PEM files into dir.
struct TestPKI {
  MadeCert ca = MakeCert("Krav Test CA", "", true, nullptr);
  MadeCert leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  std::string caFile, certFile, keyFile;

  explicit TestPKI(const std::filesystem::path& dir) {
    caFile = (dir / "ca.pem").string();
    certFile = (dir / "cert.pem").string();
    keyFile = (dir / "key.pem").string();
    WriteFile(caFile, ca.certPem);
    WriteFile(certFile, leaf.certPem + ca.certPem);
    WriteFile(keyFile, leaf.keyPem);
  }
};

// nginx with the server blocks given; "{dir}" in them names its folder.
class NginxPeer {
 public:
  TempDir dir{"krav-nginx"};
  PeerProcess process;

  bool Start(std::string servers, uint16_t waitPort) {
    const std::string d = dir.path().string();
    std::filesystem::create_directories(dir / "www");
    for (size_t at; (at = servers.find("{dir}")) != std::string::npos;) servers.replace(at, 5, d);
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                       "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n"
                       "events { worker_connections 1024; }\n"
                       "http {\n  access_log off;\n"
                       "  client_body_temp_path " + d + "/cb;\n  proxy_temp_path " + d + "/pt;\n"
                       "  fastcgi_temp_path " + d + "/ft;\n  uwsgi_temp_path " + d + "/ut;\n"
                       "  scgi_temp_path " + d + "/st;\n" + servers + "}\n";
    WriteFile(dir / "nginx.conf", conf);
    if (!process.Start({kNginxBin, "-p", d, "-c", (dir / "nginx.conf").string()}, (dir / "stderr.log").string()))
      return false;
    return process.WaitForPort(waitPort);
  }
  std::string Log() const { return ReadFile(dir / "stderr.log") + ReadFile(dir / "error.log"); }
  std::filesystem::path Www() const { return dir / "www"; }
};

// A plain HTTP server on port serving Www().
inline std::string NginxStatic(uint16_t port) {
  return fmt::format("  server {{ listen 127.0.0.1:{}; root {{dir}}/www; }}\n", port);
}

// The Debian trojan server: TLS with pki, fallback to remoteAddr:remotePort.
class TrojanServer {
 public:
  TempDir dir{"krav-trojan"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  bool Start(const TestPKI& pki, const std::string& password, uint16_t remotePort) {
    std::string conf = fmt::format(R"({{
  "run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
  "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 1,
  "ssl": {{ "cert": "{}", "key": "{}", "alpn": ["http/1.1"], "session_ticket": false, "reuse_session": true }},
  "tcp": {{ "no_delay": true, "keep_alive": true }}
}})",
                                   port, remotePort, password, pki.certFile, pki.keyFile);
    WriteFile(dir / "server.json", conf);
    if (!process.Start({kTrojanBin, "-c", (dir / "server.json").string()}, (dir / "trojan.log").string())) return false;
    return process.WaitForPort(port);
  }
  std::string Log() const { return ReadFile(dir / "trojan.log"); }
};

// The Debian trojan client: a SOCKS5 port in front of server.
class TrojanClient {
 public:
  TempDir dir{"krav-trojan-client"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  bool Start(const TestPKI& pki, const std::string& password, uint16_t serverPort) {
    std::string conf = fmt::format(R"({{
  "run_type": "client", "local_addr": "127.0.0.1", "local_port": {},
  "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 1,
  "ssl": {{ "verify": true, "verify_hostname": true, "cert": "{}", "sni": "localhost", "alpn": ["h2", "http/1.1"] }},
  "tcp": {{ "no_delay": true, "keep_alive": true }}
}})",
                                   port, serverPort, password, pki.caFile);
    WriteFile(dir / "client.json", conf);
    if (!process.Start({kTrojanBin, "-c", (dir / "client.json").string()}, (dir / "trojan.log").string())) return false;
    return process.WaitForPort(port);
  }
};

// dnsmasq answering every A question for example.test with 10.1.2.3.
class DnsmasqPeer {
 public:
  TempDir dir{"krav-dnsmasq"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  bool Start() {
    std::vector<std::string> argv = {kDnsmasqBin,           "-k", "-C", "/dev/null", "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--user=root", "--pid-file=" + (dir / "pid").string(),
                                     "--address=/example.test/10.1.2.3", "--log-facility=-"};
    if (!process.Start(argv, (dir / "dnsmasq.log").string())) return false;
    // dnsmasq also listens on TCP at the same port.
    return process.WaitForPort(port);
  }
};

// v2ray with the configuration given (JSON).
class V2rayPeer {
 public:
  TempDir dir{"krav-v2ray"};
  PeerProcess process;

  bool Start(const std::string& json, uint16_t waitPort) {
    WriteFile(dir / "config.json", json);
    if (!process.Start({kV2rayBin, "-config", (dir / "config.json").string()}, (dir / "v2ray.log").string()))
      return false;
    return process.WaitForPort(waitPort);
  }
  std::string Log() const { return ReadFile(dir / "v2ray.log"); }
};

// A python3 script run with the arguments given.
class PythonPeer {
 public:
  TempDir dir{"krav-python"};
  PeerProcess process;

  bool Start(const std::string& script, const std::vector<std::string>& args, uint16_t waitPort) {
    WriteFile(dir / "peer.py", script);
    std::vector<std::string> argv = {kPython3, "-u", (dir / "peer.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process.Start(argv, (dir / "peer.log").string())) return false;
    return waitPort == 0 || process.WaitForPort(waitPort);
  }
  std::string Log() const { return ReadFile(dir / "peer.log"); }
};

// One DNS question for example.test, type A, id 0x1234.
inline std::vector<uint8_t> DNSQuery() {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"example", "test"}) {
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

}  // namespace krav::testsupport
