// The load under which the channel's round trips are measured: thousands of
// idle connections held open through the core's mixed port, and new
// connections opened and reset all the time, so that "request" events keep
// flowing to whoever plays the app. Shared by the caller's benchmark and
// the app controller's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace krav::bench {

inline int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 4096);
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A client socket from a fixed source port below the ephemeral range (it can
// never collide with the core's own outbound ports), connected to port.
inline int ConnectFrom(uint16_t srcPort, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_port = htons(srcPort);
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, so the source port is free again at once.
inline void Abort(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Waits for the proxy's answer head to a CONNECT.
inline bool ReadHead(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(" 200") != std::string::npos;
}

inline bool OpenTunnel(int fd, uint16_t target) {
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(target) + "\r\n\r\n";
  return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ReadHead(fd);
}

// Raises the descriptor limit (the core inherits it) and gives how many
// relayed connections fit below it: an idle one costs the core its two
// sockets and this process its two ends.
inline int FitConnections(int wanted) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlimit raised{65536, 65536};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<int>(std::min<rlim_t>(wanted, (lim.rlim_cur - 2000) / 2));
}

// The config.yaml of a core that only relays directly, on a free port.
inline uint16_t WriteDirectConfig(const std::string& home) {
  int probe = Listen();
  uint16_t mixedPort = PortOf(probe);
  ::close(probe);
  std::ofstream cfg(home + "/config.yaml");
  cfg << "mixed-port: " << mixedPort << "\nallow-lan: false\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n";
  return mixedPort;
}

// The far ends (one that holds every connection, one that closes at once),
// the held tunnels and the churn. Start after the core listens on
// mixedPort; everything ends with the object.
class ChannelLoad {
 public:
  ChannelLoad(uint16_t mixedPort, int openWanted) : mixedPort_(mixedPort) {
    target_ = Listen();
    targetPort_ = PortOf(target_);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{target_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(target_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c);
      }
    });
    closer_ = Listen();
    closerPort_ = PortOf(closer_);
    closing_ = std::thread([this] {
      while (!stop_) {
        pollfd p{closer_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(closer_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
    auto opening = std::chrono::steady_clock::now();
    open_.reserve(openWanted);
    for (int i = 0; i < openWanted; ++i) {
      int fd = ConnectFrom(static_cast<uint16_t>(20000 + i), mixedPort_);
      if (fd < 0 || !OpenTunnel(fd, targetPort_)) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      open_.push_back(fd);
    }
    openSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
    // New connections keep coming while the round trips are measured.
    churn_ = std::thread([this] {
      uint16_t next = 26000;
      while (!stop_) {
        int fd = ConnectFrom(next, mixedPort_);
        next = next >= 31999 ? 26000 : next + 1;
        if (fd < 0) continue;
        OpenTunnel(fd, closerPort_);
        Abort(fd);
      }
    });
  }
  ~ChannelLoad() { Stop(); }

  // Ends the churn and the held tunnels (before the core stops).
  void Stop() {
    if (stop_.exchange(true)) return;
    churn_.join();
    acceptor_.join();
    closing_.join();
    ::close(closer_);
    for (int fd : open_) Abort(fd);
    for (int fd : held_) ::close(fd);
    ::close(target_);
  }

  size_t OpenConnections() const { return open_.size(); }
  double OpenSeconds() const { return openSeconds_; }

 private:
  uint16_t mixedPort_;
  std::atomic<bool> stop_{false};
  int target_ = -1, closer_ = -1;
  uint16_t targetPort_ = 0, closerPort_ = 0;
  std::vector<int> held_, open_;
  std::thread acceptor_, closing_, churn_;
  double openSeconds_ = 0;
};

inline std::string TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "krav-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "/tmp";
  return tmpl;
}

}  // namespace krav::bench
