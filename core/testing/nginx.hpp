// Test support: nginx as a peer, in the foreground, in a folder of its own
// (pid file, logs and temporary folders inside it).
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>

namespace krav::testsupport {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// Starts nginx in dir with one server block whose body is server (listen
// lines, root, TLS files); false when it could not start.
inline bool StartNginx(PeerProcess& proc, const std::filesystem::path& dir, const std::string& server) {
  std::filesystem::create_directories(dir);
  auto d = dir.string();
  WriteFile(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
{1}
  }}
}}
)",
                                            d, server));
  return proc.Start({kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
}

}  // namespace krav::testsupport
