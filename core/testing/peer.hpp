// Test support: a peer program (openssl s_server, stunnel4, nginx, ...)
// started by the test on a free loopback port and stopped by its pid.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krav::testsupport {

// Ports for peers and cores a test starts. A port the kernel picks (bind to
// port 0, then close) lies in the ephemeral range, where a test running
// beside this one can pick it too before the peer binds it. Instead each
// test process claims a block of 64 ports below the ephemeral range
// (10000-19999) with a lock file it holds until it exits, and hands out the
// block's ports in turn: no two tests get the same port, and no outgoing
// connection takes one. (Tests that give curl fixed client ports use
// 20000-32000, above the blocks, so an in-process core never takes curl's
// port for one of its own outbound ones.)

// 127.0.0.1:port as a socket address.
inline sockaddr_in LoopbackV4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

namespace port_block {

constexpr uint16_t kFirst = 10000;
constexpr uint16_t kSize = 64;
constexpr int kBlocks = (20000 - kFirst) / kSize;

// Whether 127.0.0.1:port can be bound now for type.
inline bool Bindable(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = LoopbackV4(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port of this process's block, or 0 when every block is held.
// The lock's descriptor stays open (close-on-exec, so peers do not keep it).
inline uint16_t Claim() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/krav-test-ports";
  ::mkdir(dir.c_str(), 0777);
  int start = static_cast<int>(::getpid()) % kBlocks;
  for (int i = 0; i < kBlocks; ++i) {
    int block = (start + i) % kBlocks;
    std::string file = dir + "/block-" + std::to_string(block);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return static_cast<uint16_t>(kFirst + block * kSize);
    ::close(fd);
  }
  return 0;
}

}  // namespace port_block

// A free port on 127.0.0.1 from this test's own block (see port_block),
// free for TCP and UDP alike; type says which one the caller needs most.
// Falls back to a port the kernel picks when no block can be claimed.
inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  static std::mutex mu;
  static uint16_t first = port_block::Claim();
  static uint16_t next = 0;
  std::lock_guard lock(mu);
  if (first != 0) {
    // Ports given out earlier come round again once the block is used up;
    // one still bound by its peer is skipped.
    for (int tries = 0; tries < port_block::kSize; ++tries) {
      uint16_t port = static_cast<uint16_t>(first + next);
      next = static_cast<uint16_t>((next + 1) % port_block::kSize);
      if (port_block::Bindable(port, SOCK_STREAM) && port_block::Bindable(port, SOCK_DGRAM)) return port;
    }
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackV4(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Whether a TCP connect to 127.0.0.1:port succeeds.
inline bool LoopbackPortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackV4(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether path names an executable file.
inline bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// One peer process. Its output goes to /dev/null unless a log file is
// given; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts argv[0] with argv; false when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& logFile = "/dev/null") {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    return true;
  }

  // Waits until 127.0.0.1:port accepts, the process ends, or timeout.
  bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (LoopbackPortOpen(port)) return true;
      if (!Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace krav::testsupport
