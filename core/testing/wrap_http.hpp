// Test support for URL tests: a loopback HTTP(S) server that answers every
// request head with a fixed status and an empty body, keeping the
// connection open for more requests unless told otherwise. It runs on
// threads of its own with plain sockets, so it never shares the runtime's
// threads with the client under test.
#pragma once

#include "testing/certs.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

// One acceptor thread gives each accepted connection a worker thread running Serve, which loops
// until the peer leaves, an error or a configured close. mu_ guards open_, workers_ and last_
// between threads; the counters and stop_ are atomic. Workers leave their descriptors open, so
// open_ also holds finished connections until destruction.
class StatusServer {
 public:
  struct Options {
    int status = 204;
    // Close after the first answer.
    bool closeAfterFirst = false;
    // Serve TLS with this certificate.
    const MadeCert* cert = nullptr;
    // Sent as Location when set.
    std::string location;
  };

  explicit StatusServer(Options o) : opt_(std::move(o)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("status server: cannot listen");
    // sin_port was left zero, so the kernel picked a free port; getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (opt_.cert) {
      ssl_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ssl_, opt_.cert->cert.get());
      SSL_CTX_use_PrivateKey(ssl_, opt_.cert->key.get());
    }
    // Started last because the thread reads fd_ and ssl_ without a lock.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  StatusServer() : StatusServer(Options{}) {}

  ~StatusServer() {
    stop_ = true;
    // Once the acceptor has joined, open_ and workers_ no longer grow. The shutdowns then wake
    // workers blocked on their sockets, and closing waits for the joins so that a descriptor
    // number cannot be reused while a worker still holds it.
    acceptor_.join();
    {
      // Released before the joins, since a worker may need mu_ to store last_.
      std::lock_guard l(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
    if (ssl_) SSL_CTX_free(ssl_);
  }
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  uint16_t Port() const { return port_; }
  int Requests() const { return requests_.load(); }
  int Connections() const { return connections_.load(); }
  std::string LastRequest() const {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stop_ when no connection arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A read or write stalled for ten seconds fails, which ends the worker.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ++connections_;
      std::lock_guard l(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  static const char* Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 204: return "No Content";
      case 302: return "Found";
      default: return "Status";
    }
  }

  void Serve(int c) {
    SSL* s = nullptr;
    if (ssl_) {
      s = SSL_new(ssl_);
      SSL_set_fd(s, c);
      if (SSL_accept(s) != 1) {
        SSL_free(s);
        return;  // the fd is closed by the destructor
      }
    }
    // Both reads return zero or less at end of stream or on error, so one test covers them.
    auto readSome = [&](char* b, int n) { return s ? SSL_read(s, b, n) : static_cast<int>(::read(c, b, n)); };
    auto writeAll = [&](const std::string& out) {
      return s ? SSL_write(s, out.data(), static_cast<int>(out.size())) > 0
               : ::send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    };
    std::string pending;
    char buf[2048];
    for (;;) {
      size_t end;
      // The cap is checked between reads, so pending can pass it by part of a buffer. A head still
      // lacking its blank line by then gets no reply.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < 65536) {
        int n = readSome(buf, sizeof buf);
        if (n <= 0) goto done;
        pending.append(buf, static_cast<size_t>(n));
      }
      if (end == std::string::npos) break;
      {
        // Stored before the reply goes out, so a client holding its answer finds the request
        // already recorded.
        std::lock_guard l(mu_);
        last_ = pending.substr(0, end + 4);
      }
      // Bytes past the head stay for the next round, which lets pipelined requests be answered in
      // turn. For "GET / HTTP/1.1" plus a blank line, end is 14 and 18 bytes go.
      pending.erase(0, end + 4);
      ++requests_;
      std::string reply = "HTTP/1.1 " + std::to_string(opt_.status) + " " + Reason(opt_.status) +
                          "\r\nContent-Length: 0\r\n";
      if (!opt_.location.empty()) reply += "Location: " + opt_.location + "\r\n";
      if (opt_.closeAfterFirst) reply += "Connection: close\r\n";
      reply += "\r\n";
      if (!writeAll(reply) || opt_.closeAfterFirst) break;
    }
  done:
    if (s) {
      SSL_shutdown(s);
      SSL_free(s);
    }
    ::shutdown(c, SHUT_RDWR);
  }

  Options opt_;
  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ssl_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::string last_;
  std::thread acceptor_;
};

}  // namespace krav::testsupport
