// What the whole-path comparisons share: a loopback nginx serving files of
// a folder, the core's mixed port in direct mode in this process, the
// reference proxies from Debian, a timed curl download, ngtcp2's examples
// as the bare QUIC transfer, and the CPU time a process has used.
#pragma once

#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "listener/mixed/mixed.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/raw_http.hpp"
#include "tunnel/tunnel.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krav::e2e {

using namespace krav::testsupport;

// nginx in the foreground, one process, serving root on a free port.
struct Nginx {
  PeerProcess process;
  uint16_t port = 0;

  bool Start(const TempDir& dir, const std::filesystem::path& root) {
    port = FreeLoopbackPort();
    WriteFile(dir / "nginx.conf",
              "daemon off;\nmaster_process off;\nerror_log " + (dir / "error.log").string() + ";\npid " +
                  (dir / "nginx.pid").string() + ";\nworker_rlimit_nofile 8192;\nevents { worker_connections 4096; }\n"
                  "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " + (dir / "tmp").string() +
                  ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + " backlog=4096;\n    root " +
                  root.string() + ";\n  }\n}\n");
    return process.Start({"/usr/sbin/nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string()}) &&
           process.WaitForPort(port);
  }
};

// The tunnel in direct mode behind a mixed port of this process, with the
// log silent; nullptr (and a line on stderr) when the port did not open.
inline listener::mixed::ListenerPtr StartCoreMixedPort() {
  log::SetLevel(log::LogLevel::SILENT);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // What the configuration's lan-allowed-ips gives by default.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  auto mixed = listener::mixed::New("127.0.0.1:0", tunnel::Tunnel(), {});
  if (!mixed.ok()) {
    std::fprintf(stderr, "mixed port: %s\n", mixed.error().Message().c_str());
    return nullptr;
  }
  return *mixed;
}

inline uint16_t PortOf(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(hostPort.substr(colon + 1)));
}

// tinyproxy as the launcher of the tests starts it, but logging only
// errors, so that its log file costs it no more than the others'.
inline bool RunQuietTinyproxy(ProxyPeer& peer) {
  return peer.Run({kTinyproxy, "-d", "-c"}, "User nobody\nGroup nogroup\nPort " + std::to_string(peer.port) +
                                                 "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\n"
                                                 "Allow 127.0.0.1\nLogLevel Error\n");
}

inline bool RecvExactly(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The SOCKS5 greeting without authentication and a CONNECT to
// 127.0.0.1:port, up to the end of the reply.
inline bool Socks5Connect(int fd, uint16_t port) {
  uint8_t reply[262];
  if (!SendAllFd(fd, std::string_view("\x05\x01\x00", 3)) || !RecvExactly(fd, reply, 2) || reply[0] != 5 ||
      reply[1] != 0)
    return false;
  const uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (!SendAllFd(fd, std::string_view(reinterpret_cast<const char*>(req), sizeof req)) ||
      !RecvExactly(fd, reply, 4) || reply[1] != 0)
    return false;
  size_t rest = reply[3] == 1 ? 4 + 2 : reply[3] == 4 ? 16 + 2 : 0;
  if (reply[3] == 3) {
    if (!RecvExactly(fd, reply, 1)) return false;
    rest = reply[0] + 2u;
  }
  return rest > 0 && RecvExactly(fd, reply, rest);
}

// Seconds of one curl download of url, optionally through a proxy; nullopt
// when curl failed or fetched the wrong size.
inline std::optional<double> CurlDownload(const std::string& url, const std::string& proxyArgs, size_t size,
                                          int limitSeconds = 300) {
  auto r = RunCommand("curl -s -o /dev/null -w '%{size_download} %{time_total}' " + proxyArgs + " " + url,
                      limitSeconds);
  size_t got = 0;
  double seconds = 0;
  if (std::getenv("E2E_VERBOSE"))
    std::fprintf(stderr, "curl %s: exit %d, %s\n", proxyArgs.c_str(), r.exitCode, r.out.c_str());
  if (r.exitCode != 0 || std::sscanf(r.out.c_str(), "%zu %lf", &got, &seconds) != 2 || got != size) return std::nullopt;
  return seconds;
}

// User and system CPU seconds of this process, or of a peer's process group.
struct Cpu {
  double user = 0, sys = 0;
  double Total() const { return user + sys; }
};

inline Cpu SelfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(ru.ru_utime), s(ru.ru_stime)};
}

// The CPU time of the live processes of a process group: a peer and the
// workers it forked (PeerProcess starts each peer in a group of its own).
inline Cpu GroupCpu(pid_t group) {
  Cpu c;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text;
    try {
      std::ifstream in(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      continue;  // a process that ended while it was read (ESRCH)
    }
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double user = 0, sys = 0;
    bool member = false;
    // From field 3 (state): 5 is the group, 14 and 15 user and system time.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 5) member = std::stol(field) == group;
      if (i == 14) user = std::stod(field);
      if (i == 15) sys = std::stod(field);
    }
    if (member) {
      c.user += user;
      c.sys += sys;
    }
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {c.user / tick, c.sys / tick};
}

// One run of a program to its end: wall seconds and the CPU seconds it
// (and the children it waited for) used, from wait4's rusage.
struct TimedRun {
  double seconds = 0, cpu = 0;
  bool ok = false;  // exited with status 0
};

// Runs args with stdout to /dev/null and stderr to logPath.
inline TimedRun RunTimed(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  TimedRun r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu = s(ru.ru_utime) + s(ru.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// ngtcp2's examples (Debian ngtcp2-server and -client), the bare QUIC
// ceiling: gtlsclient fetches www/name from a gtlsserver serving www on
// loopback, with a fresh certificate in dir.
struct GtlsPairRun {
  double seconds = 0, clientCpu = 0, serverCpu = 0;
};

inline std::optional<GtlsPairRun> RunGtlsPair(const TempDir& dir, const std::filesystem::path& www,
                                              const std::string& name) {
  auto ca = MakeCert("krav bench quic ca", "", true, nullptr);
  auto leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  WriteFile(dir / "gtls-cert.pem", leaf.certPem);
  WriteFile(dir / "gtls-key.pem", leaf.keyPem);
  const uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  PeerProcess server;
  if (!server.Start({"/usr/sbin/gtlsserver", "-q", "-d", www.string(), "127.0.0.1", std::to_string(port),
                     (dir / "gtls-key.pem").string(), (dir / "gtls-cert.pem").string()}))
    return std::nullopt;
  for (int i = 0; i < 250 && port_block::Bindable(port, SOCK_DGRAM); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double serverBefore = GroupCpu(server.Pid()).Total();
  auto run = RunTimed({"/usr/bin/gtlsclient", "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                       "127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/" + name},
                      (dir / "gtlsclient.log").string());
  if (!run.ok) {
    std::fprintf(stderr, "gtlsclient failed (see %s)\n", (dir / "gtlsclient.log").c_str());
    return std::nullopt;
  }
  return GtlsPairRun{run.seconds, run.cpu, GroupCpu(server.Pid()).Total() - serverBefore};
}

// CPU seconds (user and system) this process has used.
inline double CpuSeconds() { return SelfCpu().Total(); }

// CPU seconds the live processes of a process group have used.
inline double GroupCpuSeconds(pid_t group) { return GroupCpu(group).Total(); }

}  // namespace krav::e2e
