// Test support for proxy-port tests: a tiny loopback HTTP server and a
// runner for curl with a bounded run time.
#pragma once

#include "common/async.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace krav::testsupport {

// Answers every request head with 200 and the body "hello from loopback",
// then closes; counts the requests it saw.
class TinyHttpServer {
 public:
  TinyHttpServer() { Spawn(Serve(listener_, requests_), "tiny http"); }
  ~TinyHttpServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->Addr()->GetAddrPort()->port; }
  int Requests() const { return requests_->load(); }
  static constexpr std::string_view kBody = "hello from loopback";

 private:
  static awaitable<void> Answer(StreamConnPtr c, std::shared_ptr<std::atomic<int>> requests) {
    std::string head;
    uint8_t buf[2048];
    (void)c->SetReadDeadline(Clock::now() + kWait);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = co_await c->Read(buf);
      if (!n.ok()) break;
      head.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      ++*requests;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
      (void)co_await c->Write(Bytes(reply));
    }
    c->Close();
  }
  static awaitable<void> Serve(std::shared_ptr<net::socket::TcpListener> l,
                               std::shared_ptr<std::atomic<int>> requests) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      Spawn(Answer(*c, requests), "tiny http conn");
    }
  }

  std::shared_ptr<net::socket::TcpListener> listener_ = ListenLoopback();
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

struct CommandResult {
  int exitCode = -1;
  std::string out;
};

// Runs a shell command under timeout(1), capturing standard output.
inline CommandResult RunCommand(const std::string& command, int seconds = 20) {
  CommandResult r;
  std::string full = "timeout " + std::to_string(seconds) + " " + command;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace krav::testsupport
