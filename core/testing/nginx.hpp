// Test support: a loopback nginx in a folder of its own, with an access log
// the test can count requests in.
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace krav::testsupport {

inline constexpr const char* kNginxPath = "/usr/sbin/nginx";

class Nginx {
 public:
  // servers: the server blocks, where {root} stands for dir/www and {port}
  // for a free loopback port; the default is one server on 127.0.0.1.
  bool Start(const std::filesystem::path& dir,
             std::string servers = "server {{ listen 127.0.0.1:{port}; root {root}; }}") {
    dir_ = dir;
    std::filesystem::create_directories(dir / "www");
    port_ = FreeLoopbackPort();
    const std::string d = dir.string();
    const std::string blocks =
        fmt::format(fmt::runtime(servers), fmt::arg("root", d + "/www"), fmt::arg("port", port_));
    WriteFile(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  {1}
}}
)",
                                              d, blocks));
    if (!proc_.Start({kNginxPath, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"})) return false;
    return proc_.WaitForPort(port_);
  }
  uint16_t Port() const { return port_; }
  std::string Url(std::string_view name) const { return fmt::format("http://127.0.0.1:{}/{}", port_, name); }
  std::filesystem::path Www() const { return dir_ / "www"; }
  // The GET requests for /name in the access log.
  int Hits(std::string_view name) const {
    std::ifstream in(dir_ / "access.log");
    std::string line, needle = "GET /" + std::string(name) + " ";
    int n = 0;
    while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  PeerProcess proc_;
};

}  // namespace krav::testsupport
