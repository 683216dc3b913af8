// Loopback HTTP peers for the core's own downloads (providers, geo files):
// a server on plain threads that serves a document per path, an endless
// chunked body at full loopback speed, or a body that trickles a kilobyte
// every 50 ms. Every stream ends when its client goes, when the server is
// destroyed, or after a bounded time, so no peer outlives its test.
#pragma once

#include "testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

class DownloadServer {
 public:
  DownloadServer() {
    fd_ = testsupport::ListenLoopbackFd(256, port_, "download server");
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~DownloadServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // What a path answers from now on: a document, the endless stream or the
  // trickle. A path never set answers 404.
  void Serve(const std::string& path, std::string document) { Set(path, {Kind::Document, std::move(document)}); }
  void ServeEndless(const std::string& path) { Set(path, {Kind::Endless, {}}); }
  void ServeTrickle(const std::string& path) { Set(path, {Kind::Trickle, {}}); }
  void Drop(const std::string& path) { Set(path, {}); }
  // Ends the streams under way as if their body were cut.
  void EndStreams() { ++epoch_; }
  // Streams begun, and streams whose client went away before the end.
  int StreamsStarted() const { return started_.load(); }
  int StreamsLeftByClient() const { return left_.load(); }
  // Body bytes sent on all streams so far.
  uint64_t StreamedBytes() const { return streamed_.load(); }

 private:
  static constexpr auto kLongest = std::chrono::seconds(40);

  enum class Kind { Missing, Document, Endless, Trickle };
  struct Route {
    Kind kind = Kind::Missing;
    std::string document;
  };
  void Set(const std::string& path, Route route) {
    std::lock_guard l(mu_);
    routes_[path] = std::move(route);
  }

  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { Answer(c); });
    }
  }

  // Sends all of data unless the client went or the server stops.
  bool Send(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (stop_) return false;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) < 0) return false;
      if (!(p.revents & POLLOUT)) {
        if (p.revents & (POLLERR | POLLHUP)) return false;
        continue;
      }
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void Stream(int c, bool endless) {
    ++started_;
    const std::string chunk = endless ? std::string(64 * 1024, 'x') : std::string(1024, 'x');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    const std::string framed = size + chunk + "\r\n";
    bool ok = Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    const auto until = std::chrono::steady_clock::now() + kLongest;
    const int epoch = epoch_.load();
    while (ok && !stop_ && epoch == epoch_.load() && std::chrono::steady_clock::now() < until) {
      ok = Send(c, framed);
      if (ok) streamed_ += chunk.size();
      if (!endless) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the trickle's pace
    }
    if (!ok && !stop_ && epoch == epoch_.load()) ++left_;
  }

  void Answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    auto sp = head.find(' ');
    auto sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
    if (sp2 != std::string::npos) {
      Route route;
      {
        std::lock_guard l(mu_);
        auto it = routes_.find(head.substr(sp + 1, sp2 - sp - 1));
        if (it != routes_.end()) route = it->second;
      }
      if (route.kind == Kind::Endless || route.kind == Kind::Trickle) {
        Stream(c, route.kind == Kind::Endless);
      } else {
        bool found = route.kind == Kind::Document;
        Send(c, std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(route.document.size()) +
                    "\r\n\r\n" + route.document);
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0}, left_{0}, epoch_{0};
  std::atomic<uint64_t> streamed_{0};
  std::thread accept_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::thread> conns_;
};

}  // namespace krav::testsupport
