// Test support: a loopback upstream that accepts, optionally answers, and
// then either holds every connection open without reading it or resets it.
// It plays the silent and the breaking upstream against the proxy ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

class HoldingServer {
 public:
  enum class Then { Hold, Reset };
  explicit HoldingServer(std::string answer = "", Then then = Then::Hold) : answer_(std::move(answer)), then_(then) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("holding server: listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::lock_guard l(mu_);
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Held connections whose peer has closed or reset them (what they sent
  // is read and dropped on the way).
  int ClosedByPeer() {
    std::lock_guard l(mu_);
    int n = 0;
    for (int c : held_) {
      char b[4096];
      ssize_t got;
      while ((got = ::recv(c, b, sizeof b, MSG_DONTWAIT)) > 0) {
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
    }
    return n;
  }

 private:
  void Run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        if (errno == EINTR || errno == EMFILE || errno == ENFILE) continue;
        return;
      }
      ++accepted_;
      if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (then_ == Then::Reset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answer passes before the cut
        const linger abort{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(c);
        continue;
      }
      std::lock_guard l(mu_);
      held_.push_back(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string answer_;
  Then then_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace krav::testsupport
