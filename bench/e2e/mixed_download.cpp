// A large download with curl from a loopback nginx: directly, through the
// mixed port of this core (tunnel, DIRECT), and through microsocks and dante
// as reference SOCKS5 proxies, all in one run. Prints the best of a few
// downloads per path, its ratio to the direct download, and the CPU time the
// proxy used per GiB moved (this process for the core, the peer's processes
// for the others).
//
//   build/bench/e2e/krav_e2e_download [size in MiB, default 1024] [runs, default 3]
//
// Dante runs only as root (its configuration switches users).
#include "e2e.hpp"

#include "testing/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav::testsupport;

struct Path {
  std::string name;
  std::string proxyArgs;
  pid_t peer = 0;  // the peer's process group; 0 for this process (the core) and direct
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }

  TempDir dir("krav-e2e");
  std::filesystem::create_directories(dir / "www");
  {
    // A sparse file: nginx sends it from the page cache.
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  uint16_t httpPort = FreeLoopbackPort();
  WriteFile(dir / "nginx.conf",
            "daemon off;\nmaster_process off;\nerror_log " + (dir / "error.log").string() + ";\npid " +
                (dir / "nginx.pid").string() + ";\nevents {}\nhttp {\n  access_log off;\n  sendfile on;\n" +
                "  client_body_temp_path " + (dir / "tmp").string() + ";\n  server {\n    listen 127.0.0.1:" +
                std::to_string(httpPort) + ";\n    root " + (dir / "www").string() + ";\n  }\n}\n");
  PeerProcess nginx;
  if (!nginx.Start({"/usr/sbin/nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string()}) ||
      !nginx.WaitForPort(httpPort)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/big";

  // The core: tunnel in direct mode behind a mixed port.
  auto mixed = krav::e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string mixedAddr = mixed->Address();

  std::vector<Path> paths = {
      {"direct", "--noproxy '*'"},
      {"mixed port, HTTP CONNECT", "-p -x http://" + mixedAddr},
      // Plain HTTP through the proxy: every response is read and written
      // again by the listener's request forwarding.
      {"mixed port, HTTP forward", "-x http://" + mixedAddr},
      {"mixed port, SOCKS5", "--socks5 " + mixedAddr},
  };

  PeerProcess micro;
  if (HaveProgram("/usr/bin/microsocks")) {
    uint16_t port = FreeLoopbackPort();
    if (micro.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}) && micro.WaitForPort(port))
      paths.push_back({"microsocks", "--socks5 127.0.0.1:" + std::to_string(port), micro.Pid()});
  }
  PeerProcess dante;
  if (HaveProgram("/usr/sbin/danted") && ::geteuid() == 0) {
    uint16_t port = FreeLoopbackPort();
    WriteFile(dir / "danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                       "user.privileged: root\nuser.unprivileged: nobody\n"
                                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
    if (dante.Start({"/usr/sbin/danted", "-N", "1", "-p", (dir / "danted.pid").string(), "-f",
                     (dir / "danted.conf").string()}) &&
        dante.WaitForPort(port))
      paths.push_back({"dante", "--socks5 127.0.0.1:" + std::to_string(port), dante.Pid()});
  }

  std::printf("%zu MiB from nginx on loopback with curl, best of %d\n", mib, runs);
  std::printf("%-26s %10s %10s %12s\n", "path", "MB/s", "of direct", "CPU s/GiB");
  double directRate = 0;
  for (const auto& path : paths) {
    std::optional<double> best;
    const bool direct = path.name == "direct";
    auto cpu = [&path] { return path.peer ? krav::e2e::GroupCpuSeconds(path.peer) : krav::e2e::CpuSeconds(); };
    const double cpuBefore = cpu();
    int done = 0;
    for (int i = 0; i < runs; ++i) {
      auto s = krav::e2e::CurlDownload(url, path.proxyArgs, size);
      if (s) ++done;
      if (s && (!best || *s < *best)) best = s;
    }
    const double cpuPerGiB = done ? (cpu() - cpuBefore) / (static_cast<double>(done) * static_cast<double>(size) / (1 << 30)) : 0;
    if (!best) {
      std::printf("%-26s %10s\n", path.name.c_str(), "failed");
      continue;
    }
    double rate = static_cast<double>(size) / *best / 1e6;
    if (directRate == 0) directRate = rate;
    if (direct)
      std::printf("%-26s %10.0f %10.2f\n", path.name.c_str(), rate, rate / directRate);
    else
      std::printf("%-26s %10.0f %10.2f %12.2f\n", path.name.c_str(), rate, rate / directRate, cpuPerGiB);
  }
  (void)mixed->Close();
  krav::tunnel::OnSuspend();
  return 0;
}
