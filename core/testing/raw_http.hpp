// Test support for HTTP proxy tests: a blocking loopback client that speaks
// raw HTTP/1.x, and a scripted upstream HTTP server on its own threads that
// records what reached it. Plain sockets with 10 s receive limits, so no
// wait is unbounded; nothing runs on the io_context.
#pragma once

#include "testing/async.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

inline int ConnectLoopbackFd(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// A listening socket on 127.0.0.1 at a port the kernel picks (given back in
// port); what goes wrong throws, naming who asked.
inline int ListenLoopbackFd(int backlog, uint16_t& port, const char* who) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string(who) + ": listen failed");
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline bool SendAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Exactly n bytes into p; false when the peer ends or a read fails first.
inline bool RecvExactlyFd(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t got = ::recv(fd, b, n, 0);
    if (got <= 0) return false;
    b += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A SOCKS5 CONNECT (no authentication) to 127.0.0.1:target through the
// proxy port; the connected socket (reads and writes give up after kWait),
// or -1.
inline int Socks5ConnectFd(uint16_t proxy, uint16_t target) {
  int fd = -1;
  try {
    fd = ConnectLoopbackFd(proxy);
  } catch (const std::exception&) {
    return -1;
  }
  const char hello[] = {5, 1, 0};
  uint8_t method[2];
  const char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, char(target >> 8), char(target & 0xff)};
  uint8_t reply[10];
  if (!SendAllFd(fd, {hello, sizeof hello}) || !RecvExactlyFd(fd, method, 2) || method[1] != 0 ||
      !SendAllFd(fd, {request, sizeof request}) || !RecvExactlyFd(fd, reply, sizeof reply) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One line there and back through an echo behind fd.
inline bool EchoLineFd(int fd, const std::string& line) {
  std::string got(line.size(), '\0');
  return SendAllFd(fd, line) && RecvExactlyFd(fd, got.data(), got.size()) && got == line;
}

// What a fresh connection to 127.0.0.1:port gets back for request: bytes
// until the peer ends, done says enough came, or wait passes.
inline std::string ExchangeFd(uint16_t port, std::string_view request, std::chrono::milliseconds wait,
                              const std::function<bool(const std::string&)>& done = {}) {
  int fd = ConnectLoopbackFd(port);
  SendAllFd(fd, request);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!(done && done(got))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// The value of a header field in a head text, "" when absent.
inline std::string HeaderValue(const std::string& head, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string h = lower(head);
  std::string key = "\r\n" + lower(name) + ":";
  auto at = h.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// A raw client connection.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(ConnectLoopbackFd(port)) {}
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view data) { return SendAllFd(fd_, data); }

  // The next head up to its empty line; "" when the stream ended first.
  std::string Head() {
    for (;;) {
      auto at = buf_.find("\r\n\r\n");
      if (at != std::string::npos) {
        std::string head = buf_.substr(0, at + 4);
        buf_.erase(0, at + 4);
        return head;
      }
      if (!Fill()) return {};
    }
  }

  std::string Read(size_t n) {
    while (buf_.size() < n)
      if (!Fill()) break;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // A response's body by its Content-Length or chunks; to the end otherwise.
  std::string Body(const std::string& head) {
    std::string len = HeaderValue(head, "Content-Length");
    if (!len.empty()) return Read(std::stoul(len));
    if (HeaderValue(head, "Transfer-Encoding") == "chunked") {
      std::string body;
      for (;;) {
        std::string line = Line();
        size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) {
          Line();
          return body;
        }
        body += Read(n);
        Read(2);
      }
    }
    return Rest();
  }

  std::string Line() {
    for (;;) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string line = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return line;
      }
      if (!Fill()) return {};
    }
  }

  // Everything until the peer closes.
  std::string Rest() {
    while (Fill()) {
    }
    return std::exchange(buf_, {});
  }

  // The peer closed with nothing more to read.
  bool Closed() { return buf_.empty() && !Fill() && buf_.empty() && eof_; }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// One request as the upstream received it.
struct ReceivedRequest {
  std::string head;
  std::string body;  // as on the wire (chunk framing kept)
};

// An upstream HTTP/1.1 server on 127.0.0.1: every request gets the bytes
// the handler gives; "" closes the connection instead. A response whose
// status is 101 turns the connection into an echo.
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ListenLoopbackFd(64, port, "scripted server");
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::vector<ReceivedRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int Connections() const { return connections_.load(); }

  uint16_t port = 0;

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stopping_) {
        ::close(c);
        return;
      }
      ++connections_;
      timeval tv{static_cast<time_t>(kWait.count()), 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard l(mu_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  static bool Fill(int c, std::string& buf) {
    char tmp[16384];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void Serve(int c) {
    std::string buf;
    for (;;) {
      size_t at;
      while ((at = buf.find("\r\n\r\n")) == std::string::npos)
        if (!Fill(c, buf)) return Done(c);
      ReceivedRequest req;
      req.head = buf.substr(0, at + 4);
      buf.erase(0, at + 4);
      std::string len = HeaderValue(req.head, "Content-Length");
      if (!len.empty()) {
        size_t n = std::stoul(len);
        while (buf.size() < n)
          if (!Fill(c, buf)) return Done(c);
        req.body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (HeaderValue(req.head, "Transfer-Encoding") == "chunked") {
        while ((at = buf.find("0\r\n\r\n")) == std::string::npos || (at != 0 && buf[at - 1] != '\n'))
          if (!Fill(c, buf)) return Done(c);
        req.body = buf.substr(0, at + 5);
        buf.erase(0, at + 5);
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      std::string resp = handler_(req);
      if (resp.empty() || !SendAllFd(c, resp)) return Done(c);
      if (resp.rfind("HTTP/1.1 101", 0) == 0) {
        if (!buf.empty() && !SendAllFd(c, buf)) return Done(c);
        char tmp[4096];
        for (;;) {
          ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0 || !SendAllFd(c, std::string_view(tmp, static_cast<size_t>(n)))) return Done(c);
        }
      }
      if (HeaderValue(resp.substr(0, resp.find("\r\n\r\n") + 2), "Connection") == "close") return Done(c);
    }
  }

  void Done(int c) {
    ::shutdown(c, SHUT_RDWR);
    std::lock_guard l(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace krav::testsupport
