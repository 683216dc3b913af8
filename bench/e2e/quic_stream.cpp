// QUIC bulk transfer on one stream, one run: 1 GiB from our client to our
// listener (both in this process, ngtcp2 with our send path) beside
// ngtcp2's own examples, gtlsclient fetching 1 GiB from gtlsserver, on
// loopback. Prints each path's rate and CPU seconds per GiB (both ends),
// and our ratios to the examples.
//
//   build/bench/e2e/krav_e2e_quic [MiB, default 1024] [ours|examples: one side only]
#include "common/log/log.hpp"
#include "transport/tests/quic_loopback.hpp"

#include "e2e.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

extern char** environ;

namespace {

using namespace krav;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0, cpu = 0;
};

// ngtcp2's examples: gtlsclient fetches the file from gtlsserver.
std::optional<Run> Examples(const testsupport::TempDir& dir, size_t bytes) {
  auto ca = testsupport::MakeCert("krav bench quic ca", "", true, nullptr);
  auto leaf = testsupport::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  testsupport::WriteFile(dir / "cert.pem", leaf.certPem);
  testsupport::WriteFile(dir / "key.pem", leaf.keyPem);
  std::filesystem::create_directories(dir / "www");
  {
    int fd = ::open((dir / "www" / "big").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0) return std::nullopt;
    ::close(fd);
  }
  uint16_t port = testsupport::FreeLoopbackPort(SOCK_DGRAM);
  testsupport::PeerProcess server;
  if (!server.Start({"/usr/sbin/gtlsserver", "-q", "-d", (dir / "www").string(), "127.0.0.1", std::to_string(port),
                     (dir / "key.pem").string(), (dir / "cert.pem").string()}))
    return std::nullopt;
  for (int i = 0; i < 250 && testsupport::port_block::Bindable(port, SOCK_DGRAM); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double serverBefore = e2e::GroupCpuSeconds(server.Pid());
  std::vector<std::string> args = {"/usr/bin/gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                                   "--exit-on-all-streams-close", "127.0.0.1", std::to_string(port),
                                   "https://127.0.0.1:" + std::to_string(port) + "/big"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "client.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double serverCpu = e2e::GroupCpuSeconds(server.Pid()) - serverBefore;
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  r.cpu = s(ru.ru_utime) + s(ru.ru_stime) + serverCpu;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "gtlsclient failed (see %s)\n", (dir / "client.log").c_str());
    return std::nullopt;
  }
  return r;
}

// Our client uploads to our listener on one stream.
std::optional<Run> Ours(size_t bytes) {
  transport::quic::Config cfg;
  // The examples' windows: 6 MiB per stream, 15 MiB per connection, grown
  // as reads keep up.
  cfg.InitialStreamWindow = 6 << 20;
  cfg.InitialConnWindow = 15 << 20;
  cfg.MaxStreamWindow = 16 << 20;
  cfg.MaxConnWindow = 24 << 20;
  transport::quic::testing::Loopback loop(cfg);
  auto c = loop.Dial(cfg);
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    return std::nullopt;
  }
  double before = e2e::CpuSeconds();
  auto start = Clock::now();
  // The writer on the connection's own lane, as a relay of the core runs.
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto fut = done->get_future();
  SpawnOn((*c)->GetExecutor(), testsupport::Deliver(transport::quic::testing::Upload(*c, bytes), done), "upload");
  auto got = fut.get();
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = e2e::CpuSeconds() - before;
  if (!got.ok() || *got != std::to_string(bytes)) {
    std::fprintf(stderr, "upload: %s\n", got.ok() ? got->c_str() : got.error().Message().c_str());
    return std::nullopt;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 1024;
  const size_t bytes = mib << 20;
  for (const char* p : {"/usr/sbin/gtlsserver", "/usr/bin/gtlsclient"})
    if (!testsupport::HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs ngtcp2-server and ngtcp2-client)\n", p);
      return 1;
    }
  log::SetLevel(log::LogLevel::SILENT);
  const std::string only = argc > 2 ? argv[2] : "";
  testsupport::TempDir dir("krav-bench-quic");
  const double gib = double(bytes) / double(1 << 30);
  auto line = [&](const char* name, const Run& r) {
    std::printf("%-34s %8.1f MB/s  %6.2f CPU s/GiB\n", name, double(bytes) / r.seconds / 1e6, r.cpu / gib);
  };
  std::optional<Run> ex, ours;
  if (only != "ours" && !(ex = Examples(dir, bytes))) return 1;
  if (only != "examples" && !(ours = Ours(bytes))) return 1;
  if (ex) line("gtlsclient <- gtlsserver", *ex);
  if (ours) line("our client -> our listener", *ours);
  if (!ex || !ours) return 0;
  std::printf("throughput ratio %.2f (goal >= 0.80), CPU ratio %.2f (goal <= 1.25)\n", ex->seconds / ours->seconds,
              ours->cpu / ex->cpu);
  return 0;
}
