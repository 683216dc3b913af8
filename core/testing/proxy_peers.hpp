// Test support: proxy servers from Debian (dante, microsocks, tinyproxy,
// squid, stunnel4) started by the test on a free loopback port, each with
// its configuration and log in a folder of its own.
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kDanted = "/usr/sbin/danted";
inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";
inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
inline constexpr const char* kSquid = "/usr/sbin/squid";
inline constexpr const char* kStunnel = "/usr/bin/stunnel4";
inline constexpr const char* kOpenssl = "/usr/bin/openssl";

class ProxyPeer {
 public:
  TempDir dir{"krav-peer"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  // Writes conf, starts argv with the configuration's path appended and
  // waits for the port.
  bool Run(std::vector<std::string> argv, const std::string& conf) {
    WriteFile(dir / "peer.conf", conf);
    argv.push_back((dir / "peer.conf").string());
    if (!process.Start(argv, (dir / "peer.log").string())) return false;
    return process.WaitForPort(port);
  }
  std::string Log() const { return ReadFile(dir / "peer.log"); }

  // SOCKS5 without authentication, or with one user.
  bool RunMicrosocks(const std::string& user = "", const std::string& password = "") {
    std::vector<std::string> argv = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    return process.Start(argv, (dir / "peer.log").string()) && process.WaitForPort(port);
  }

  // socksmethod "none" or "username" (system accounts); the commands dante
  // passes. Its configuration switches users, so it needs root.
  bool RunDante(const std::string& method = "none",
                const std::string& commands = "connect udpassociate udpreply") {
    return Run({kDanted, "-N", "1", "-p", (dir / "danted.pid").string(), "-f"},
               "logoutput: stderr\n"
               "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
               "external: 127.0.0.1\n"
               "clientmethod: none\n"
               "socksmethod: " + method + "\n"
               "user.privileged: root\n"
               "user.unprivileged: nobody\n"
               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
               "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: " + commands + " }\n");
  }

  // extra: more configuration lines ("BasicAuth alice s3cret\n").
  bool RunTinyproxy(const std::string& extra = "") {
    return Run({kTinyproxy, "-d", "-c"}, "User nobody\nGroup nogroup\n"
                                         "Port " + std::to_string(port) + "\n"
                                         "Listen 127.0.0.1\n"
                                         "Timeout 30\n"
                                         "MaxClients 64\n"
                                         "Allow 127.0.0.1\n"
                                         "LogLevel Info\n" + extra);
  }

  // In the foreground with everything on disk in the peer's folder; with
  // basicAuth it asks for alice / s3cret.
  bool RunSquid(bool basicAuth = false) {
    std::string d = dir.path().string();
    (void)std::system(("chmod 777 " + d).c_str());
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port) + "\n"
                       "pid_filename " + d + "/squid.pid\n"
                       "cache_log " + d + "/cache.log\n"
                       "access_log none\n"
                       "cache deny all\n"
                       "shutdown_lifetime 0 seconds\n"
                       "coredump_dir " + d + "\n";
    if (basicAuth) {
      std::string cmd = std::string(kOpenssl) + " passwd -apr1 s3cret";
      FILE* f = ::popen(cmd.c_str(), "r");
      if (!f) return false;
      char hash[256] = {};
      bool got = std::fgets(hash, sizeof hash, f) != nullptr;
      ::pclose(f);
      if (!got) return false;
      std::string h(hash);
      while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
      WriteFile(dir / "passwd", "alice:" + h + "\n");
      (void)std::system(("chmod 644 " + d + "/passwd").c_str());
      conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/passwd\n"
              "auth_param basic realm test\n"
              "acl authed proxy_auth REQUIRED\n"
              "http_access allow authed\n";
    } else {
      conf += "http_access allow localhost\n";
    }
    conf += "http_access deny all\n";
    return Run({kSquid, "-N", "-d", "1", "-f"}, conf);
  }

  // TLS in front of 127.0.0.1:target, with a self-signed certificate for
  // 127.0.0.1.
  bool RunStunnel(uint16_t target) {
    std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    std::string cmd = std::string(kOpenssl) +
                      " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key + " -out " +
                      cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    return Run({kStunnel}, "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                               "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + cert +
                               "\nkey = " + key + "\n");
  }
};

}  // namespace krav::testsupport
