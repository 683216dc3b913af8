// Test support: nginx as a peer, in the foreground, in a folder of its own
// (pid file, logs and temporary folders inside it): `StartNginx` for a
// server block of the test's own, `Nginx` for a loopback server with an
// access log the test can count requests in.
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// Writes dir/nginx.conf for nginx in the foreground with its pid file, logs
// and temporary folders in dir. http: the rest of the http block (access_log,
// server blocks); head: lines before it (load_module).
inline void WriteNginxConf(const std::filesystem::path& dir, std::string_view http, std::string_view head = "") {
  WriteFile(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
{2}pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
{1}
}}
)",
                                            dir.string(), http, head));
}

// The command that runs nginx with the conf WriteNginxConf wrote in dir.
inline std::vector<std::string> NginxCommand(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  return {kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
}

// Starts nginx in dir with one server block whose body is server (listen
// lines, root, TLS files); false when it could not start.
inline bool StartNginx(PeerProcess& proc, const std::filesystem::path& dir, const std::string& server) {
  std::filesystem::create_directories(dir);
  WriteNginxConf(dir, "  access_log off;\n  server {\n" + server + "\n  }");
  return proc.Start(NginxCommand(dir));
}

class Nginx {
 public:
  // servers: the server blocks, where {root} stands for dir/www and {port}
  // for a free loopback port; the default is one server on 127.0.0.1.
  // head: lines before the http block (load_module).
  bool Start(const std::filesystem::path& dir,
             std::string servers = "server {{ listen 127.0.0.1:{port}; root {root}; }}", std::string_view head = "") {
    dir_ = dir;
    std::filesystem::create_directories(dir / "www");
    port_ = FreeLoopbackPort();
    const std::string d = dir.string();
    const std::string blocks =
        fmt::format(fmt::runtime(servers), fmt::arg("root", d + "/www"), fmt::arg("port", port_));
    WriteNginxConf(dir, fmt::format("  access_log {}/access.log;\n  {}", d, blocks), head);
    if (!proc_.Start(NginxCommand(dir))) return false;
    return proc_.WaitForPort(port_);
  }
  uint16_t Port() const { return port_; }
  std::string Url(std::string_view name) const { return fmt::format("http://127.0.0.1:{}/{}", port_, name); }
  std::filesystem::path Www() const { return dir_ / "www"; }
  // Replaces a served file whole: a new file with a later modification
  // time, so that nginx gives it a new entity tag.
  void Serve(std::string_view name, std::string_view data) {
    const auto target = dir_ / "www" / name;
    const auto tmp = target.string() + ".serve-tmp";
    WriteFile(tmp, data);
    std::filesystem::rename(tmp, target);
    std::filesystem::last_write_time(target, std::filesystem::file_time_type::clock::now() +
                                                 std::chrono::seconds(++served_));
  }
  std::string AccessLog() const { return ReadFile(dir_ / "access.log"); }
  void Stop() { proc_.Stop(); }
  // The GET requests for /name in the access log. nginx logs a request
  // after its answer has gone out, so a client can be done before the line
  // is written: wait (at most 5 s) until at least `expected` are there.
  int Hits(std::string_view name, int expected = 0) const {
    const std::string needle = "GET /" + std::string(name) + " ";
    int n = 0;
    for (int tries = 0; tries < 100; ++tries) {
      std::ifstream in(dir_ / "access.log");
      std::string line;
      n = 0;
      while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
      if (n >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  int served_ = 0;
  PeerProcess proc_;
};

}  // namespace krav::testsupport
