// Test support: a TCP relay on a free loopback port in front of a loopback
// server, counting the connections it accepted and those the client
// closed, and able to close every relayed connection at once (a server
// that drops its idle clients).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace krav::testsupport {

class TcpRelay {
 public:
  explicit TcpRelay(uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("tcp relay: listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpRelay() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    DropAll();
    std::vector<std::thread> pumps;
    {
      std::lock_guard l(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(fd_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Connections whose client side ended first.
  int ClosedByClient() const { return closedByClient_.load(); }
  // Waits (at most 10 s) until at least n connections were closed by the
  // client.
  bool WaitClosedByClient(int n) const {
    for (int i = 0; i < 500 && closedByClient_.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return closedByClient_.load() >= n;
  }
  // No bytes pass until n connections were accepted (at most 10 s): n
  // clients that start together all find their connection new.
  void HoldUntil(int n) { hold_ = n; }
  // Closes both sides of every open relayed connection.
  void DropAll() {
    std::lock_guard l(mu_);
    for (auto& p : pairs_)
      if (!p->done) {
        p->dropped = true;
        ::shutdown(p->client, SHUT_RDWR);
        ::shutdown(p->server, SHUT_RDWR);
      }
  }

 private:
  struct Pair {
    int client = -1, server = -1;
    std::atomic<bool> done{false}, dropped{false};
  };

  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      ++accepted_;
      auto p = std::make_shared<Pair>();
      p->client = c;
      p->server = s;
      std::lock_guard l(mu_);
      pairs_.push_back(p);
      pumps_.emplace_back([this, p] { Pump(*p); });
    }
  }

  void Pump(Pair& p) {
    pollfd fds[2] = {{p.client, POLLIN, 0}, {p.server, POLLIN, 0}};
    char buf[16384];
    bool clientEnded = false;
    for (int i = 0; i < 500 && accepted_.load() < hold_.load() && !stop_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!stop_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool end = false;
      for (int i = 0; i < 2 && !end; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          end = true;
          clientEnded = i == 0;
          break;
        }
        if (::send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) end = true;
      }
      if (end) break;
    }
    {
      std::lock_guard l(mu_);
      p.done = true;
      ::close(p.client);
      ::close(p.server);
    }
    if (clientEnded && !p.dropped) ++closedByClient_;
  }

  uint16_t target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closedByClient_{0}, hold_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace krav::testsupport
