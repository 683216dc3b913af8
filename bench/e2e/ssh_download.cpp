// A large download with curl from a loopback nginx through SSH: the core's
// ssh adapter (behind its mixed port) and OpenSSH's own `ssh -N -D`, both
// to the same sshd (started here with its own configuration and a
// throwaway account; needs root), against the direct download, in one run.
// Prints every download, then the best of them per path, its ratio to the
// direct one, and the median of the client side's CPU seconds (the core's
// whole process; ssh's). The paths take turns download by download, so that
// a machine busy with other work weighs on both alike; the last line puts
// the adapter beside ssh.
//
// ssh is given the adapter's cipher list, so that both run AES-128-GCM;
// "ssh-default" as the third argument leaves it its own choice
// (chacha20-poly1305 first, slower per byte than AES-GCM on AES hardware).
//
//   build/bench/e2e/krav_e2e_ssh [size in MiB, default 1024] [runs, default 3] [ssh-default]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/ssh.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "listener/mixed/mixed.hpp"
#include "downloads.hpp"
#include "testing/files.hpp"
#include "transport/ssh/client.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/sshd.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Voluntary context switches of this process's threads, or of another
// process's: how often a side went to sleep waiting (a hop between threads
// costs one).
long Switches(pid_t pid) {
  if (pid == 0) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
  }
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    try {
      std::ifstream in(task.path() / "status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    } catch (const std::exception&) {
      // the thread ended while it was read
    }
  }
  return total;
}

// A path's fastest download, and the median of its downloads' CPU seconds:
// the core's CPU per download depends on whether the connection's lane is
// the SSH connection's own (the first download's) or another (the rest, as
// most connections of a real session), and the CPU of the fastest
// download would pick one of them by chance.
struct Best {
  std::optional<double> seconds;
  std::vector<double> cpus;
  double cpu() const {
    if (cpus.empty()) return 0;
    std::vector<double> v = cpus;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// Each round downloads once through every path, in order; every download
// is printed as it ends with its user and system CPU seconds, so that the
// spread behind the best shows. split: a path's CPU so far (null: none).
std::vector<Best> TakeTurns(const std::vector<Path>& paths, const std::vector<std::function<Cpu()>>& split,
                            const std::vector<pid_t>& pids, const std::string& url, size_t size, int runs) {
  std::vector<Best> best(paths.size());
  for (int i = 0; i < runs; ++i)
    for (size_t p = 0; p < paths.size(); ++p) {
      Cpu before = split[p] ? split[p]() : Cpu{};
      long sleepsBefore = split[p] ? Switches(pids[p]) : 0;
      auto s = CurlDownload(url, paths[p].proxyArgs, size, 600);
      Cpu after = split[p] ? split[p]() : Cpu{};
      long sleeps = split[p] ? Switches(pids[p]) - sleepsBefore : 0;
      const double user = after.user - before.user, sys = after.sys - before.sys;
      if (s)
        std::printf("  round %d %-18s %6.0f MB/s  CPU %5.2f s (user %5.2f, system %5.2f), %ld sleeps\n", i + 1,
                    paths[p].name.c_str(), double(size) / *s / 1e6, user + sys, user, sys, sleeps);
      else
        std::printf("  round %d %-18s failed\n", i + 1, paths[p].name.c_str());
      std::fflush(stdout);
      if (!s) continue;
      if (!best[p].seconds || *s < *best[p].seconds) best[p].seconds = s;
      best[p].cpus.push_back(user + sys);
    }
  return best;
}

void Print(const std::vector<Path>& paths, const std::vector<Best>& best, size_t size) {
  std::printf("%-22s %10s %10s %14s\n", "path", "best MB/s", "of direct", "median CPU s");
  auto rate = [&](size_t p) { return best[p].seconds ? double(size) / *best[p].seconds / 1e6 : 0.0; };
  for (size_t p = 0; p < paths.size(); ++p) {
    if (!best[p].seconds) {
      std::printf("%-22s %10s\n", paths[p].name.c_str(), "failed");
      continue;
    }
    double ofDirect = rate(0) > 0 ? rate(p) / rate(0) : 0;
    if (paths[p].cpu)
      std::printf("%-22s %10.0f %10.2f %14.2f\n", paths[p].name.c_str(), rate(p), ofDirect, best[p].cpu());
    else
      std::printf("%-22s %10.0f %10.2f %14s\n", paths[p].name.c_str(), rate(p), ofDirect, "-");
  }
  if (paths.size() > 2 && rate(1) > 0 && rate(2) > 0 && best[2].cpu() > 0)
    std::printf("adapter / ssh: %.2f x the speed, %.2f x the CPU per byte\n", rate(1) / rate(2),
                best[1].cpu() / best[2].cpu());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool sshDefault = argc > 3 && std::string(argv[3]) == "ssh-default";
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin, kSshd, kSshKeygen, kSsh})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: sshd and its account\n");
    return 1;
  }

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

  SshTestUser user("bench-pw-4-sshd");
  if (!user.ok()) {
    std::fprintf(stderr, "could not make the account %s\n", SshTestUser::Name().c_str());
    return 1;
  }
  SshServer sshd;
  if (!MakeSshKey(sshd.Path("id"), "ed25519")) return 1;
  sshd.Authorize(sshd.Path("id.pub"));
  if (!sshd.Run({"host_ed25519"}, "LogLevel ERROR\n")) {
    std::fprintf(stderr, "sshd did not start\n%s", sshd.Log().c_str());
    return 1;
  }

  // OpenSSH's client as a SOCKS proxy to the same server.
  PeerProcess ssh;
  uint16_t socksPort = FreeLoopbackPort();
  std::vector<std::string> sshArgs = {kSsh, "-N", "-D", "127.0.0.1:" + std::to_string(socksPort), "-p",
                                      std::to_string(sshd.port), "-i", sshd.Path("id"), "-o", "BatchMode=yes", "-o",
                                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
  if (!sshDefault) sshArgs.insert(sshArgs.end(), {"-o", std::string("Ciphers=") + transport::ssh::kCiphers});
  sshArgs.push_back(SshTestUser::Name() + "@127.0.0.1");
  bool haveSsh = ssh.Start(sshArgs, sshd.Path("ssh.log")) && ssh.WaitForPort(socksPort);

  // The core in global mode with the ssh adapter; its first-seen host keys
  // go to a folder of their own.
  TempDir home("krav-e2e-ssh-home");
  homePaths().SetHomeDir(home.path().string());
  log::SetLevel(log::LogLevel::SILENT);
  adapter::outbound::SshOption option;
  option.Name = "bench";
  option.Server = "127.0.0.1";
  option.Port = sshd.port;
  option.UserName = SshTestUser::Name();
  option.PrivateKey = ReadFile(sshd.Path("id"));
  auto made = adapter::outbound::NewSsh(option);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["GLOBAL"] = adapter::NewProxy(*made);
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
      {"core ssh adapter", "--socks5 " + (*mixed)->Address(), [] { return CpuSeconds(); }},
  };
  std::vector<std::function<Cpu()>> split = {nullptr, [] { return SelfCpu(); }};
  std::vector<pid_t> pids = {0, 0};
  if (haveSsh) {
    pid_t pid = ssh.Pid();
    paths.push_back({"ssh -N -D", "--socks5 127.0.0.1:" + std::to_string(socksPort), [pid] { return ProcessCpu(pid); }});
    split.push_back([pid] { return GroupCpu(pid); });  // ssh leads a group of its own
    pids.push_back(pid);
  } else {
    std::fprintf(stderr, "ssh -D did not start\n%s", ReadFile(sshd.Path("ssh.log")).c_str());
  }

  std::printf("%zu MiB from nginx on loopback with curl through OpenSSH's sshd, best of %d; ssh with %s\n", mib,
              runs, sshDefault ? "its default ciphers" : "the adapter's ciphers");
  Print(paths, TakeTurns(paths, split, pids, url, size, runs), size);
  (void)(*mixed)->Close();
  (void)(*made)->Close();
  tunnel::OnSuspend();
  return 0;
}
