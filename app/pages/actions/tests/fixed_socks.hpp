// A SOCKS5 peer of the tests' own (no authentication): every CONNECT goes
// to one loopback port whatever it names, so a node reaches a loopback
// server under a public host name; the names asked are kept. It can hold
// each request back before passing it on (a slow node, on every request of
// a kept-alive connection). Binds port 0 on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::pages::actions::testing {

// One thread accepts clients, and each client gets a thread of its own that does the handshake,
// dials the target port and copies bytes until one side ends. The mutex guards the lists of
// clients, names and threads, and the stop flag is set under it, so a client accepted during
// teardown is either in the list to be shut down or closed at once. Teardown shuts the sockets
// down to wake blocked calls, then joins the acceptor and after it the client threads.
class FixedSocks {
 public:
  explicit FixedSocks(std::uint16_t target, std::chrono::milliseconds late = std::chrono::milliseconds(0))
      : target_(target), late_(late) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fixed socks: listen");
    // The kernel chose the port, as the bind asked for port 0, so it is read back here before
    // anyone can ask for it.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~FixedSocks() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      // Shut down, not closed: the serving thread still uses the descriptor and closes it itself.
      // A finished client is -1 here, on which the call merely fails.
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // Once the acceptor has ended, no thread can be added, so the list taken below is complete.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      // Joined outside the lock, because a serving thread takes the same lock on its way out and a
      // join under it would never return.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(fd_);
  }
  FixedSocks(const FixedSocks&) = delete;
  FixedSocks& operator=(const FixedSocks&) = delete;

  std::uint16_t port() const { return port_; }
  // "host:port" of every CONNECT, in the order they came.
  std::vector<std::string> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  // False on end of stream, an error or the receive timeout. Zero bytes succeed without a read, as
  // for an empty method list.
  static bool readFull(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = ::recv(fd, b, n, 0);
      if (got <= 0) return false;
      b += got;
      n -= std::size_t(got);
    }
    return true;
  }
  static bool sendAll(int fd, const void* p, std::size_t n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A short send counts as failure.
    return ::send(fd, p, n, MSG_NOSIGNAL) == ssize_t(n);
  }

  void accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard l(mu_);
      if (stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      clients_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  // The greeting, one CONNECT, then bytes both ways.
  void serve(int c) {
    // Bounds each handshake read to five seconds. The relay reads with MSG_DONTWAIT, so an idle
    // connection is not cut by it.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int s = -1;
    unsigned char head[4];
    std::string host;
    std::uint16_t port = 0;
    bool ok = readFull(c, head, 2) && head[0] == 5;
    std::vector<unsigned char> methods(ok ? head[1] : 0);
    ok = ok && readFull(c, methods.data(), methods.size());
    const unsigned char noAuth[2] = {5, 0};
    ok = ok && sendAll(c, noAuth, 2) && readFull(c, head, 4) && head[0] == 5 && head[1] == 1;
    if (ok && head[3] == 1) {
      unsigned char v4[4];
      char text[INET_ADDRSTRLEN] = {};
      ok = readFull(c, v4, 4) && ::inet_ntop(AF_INET, v4, text, sizeof text);
      host = text;
    } else if (ok && head[3] == 3) {
      unsigned char n = 0;
      ok = readFull(c, &n, 1);
      host.resize(n);
      ok = ok && readFull(c, host.data(), n);
    } else if (ok && head[3] == 4) {
      unsigned char v6[16];
      char text[INET6_ADDRSTRLEN] = {};
      ok = readFull(c, v6, 16) && ::inet_ntop(AF_INET6, v6, text, sizeof text);
      host = text;
    } else {
      ok = false;
    }
    unsigned char p[2];
    ok = ok && readFull(c, p, 2);
    if (ok) {
      // The port comes high byte first: 1 and 187 give 256 + 187 = 443. The name is kept before
      // the dial, so it is listed even if the target refuses.
      port = std::uint16_t(p[0] << 8 | p[1]);
      std::lock_guard l(mu_);
      asked_.push_back(host + ":" + std::to_string(port));
    }
    if (ok) {
      s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    const unsigned char reply[10] = {5, std::uint8_t(ok ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
    if (ok && sendAll(c, reply, sizeof reply)) relay(c, s);
    if (s >= 0) ::close(s);
    std::lock_guard l(mu_);
    // The slot is cleared under the same lock as the close, so the destructor cannot shut down a
    // descriptor number that was reused meanwhile.
    for (auto& fd : clients_)
      if (fd == c) fd = -1;
    ::close(c);
  }

  // False when the peer stops meanwhile.
  bool hold() {
    std::unique_lock l(mu_);
    return !wake_.wait_for(l, late_, [this] { return stop_.load(); });
  }

  void relay(int c, int s) {
    pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      // The 200 ms limit lets the loop see the stop flag when no bytes flow.
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Only bytes from the client are held, once per chunk read, so a request that arrives in
        // two reads waits twice. The target's answers wait as well meanwhile, as one thread serves
        // both directions.
        if (i == 0 && n > 0 && late_.count() > 0 && !hold()) return;
        if (n <= 0 || !sendAll(fds[1 - i].fd, buf, std::size_t(n))) return;
      }
    }
  }

  std::uint16_t target_;
  std::chrono::milliseconds late_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::vector<std::string> asked_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarvix::pages::actions::testing
