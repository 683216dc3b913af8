// Peers of the sniffing and process-lookup tests that drive the real core:
// programs run to their end with a bound, nginx serving HTTP and HTTPS, and
// a UDP shim that carries a QUIC client's datagrams through the core's
// SOCKS5 UDP relay.
#pragma once

#include "testing/files.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krav::bridge::sniffpeers {

using namespace std::chrono_literals;

// Runs argv to its end (killed after limit); gives the exit code, -1 when
// killed or not started. Output goes to logFile.
inline int Run(const std::vector<std::string>& argv, const std::string& logFile,
               std::chrono::milliseconds limit = 20s, const std::string& input = {}) {
  // The pipe is made only when there is input. Close-on-exec matters: dup2 gives the child a plain
  // copy as its standard input, while both original ends vanish at execv. A write end left open in
  // the child would keep it from ever seeing the end of its input.
  int pipefd[2] = {-1, -1};
  if (!input.empty() && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child leads a process group of its own, so that the kill of -pid below also reaches
  // programs it has started.
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = input.empty() ? ::open("/dev/null", O_RDONLY) : pipefd[0];
    // Appending lets several runs share one log file, with standard output and error together.
    int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // execv wants a null-terminated array and does no PATH search, so argv[0] has to be a path.
    // When execv fails, the child exits with 127, and the caller gets that as the exit code.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The parent closes its read end, writes the input and closes the write end, which is what gives
  // the child its end of file.
  if (!input.empty()) {
    ::close(pipefd[0]);
    (void)!::write(pipefd[1], input.data(), input.size());
    ::close(pipefd[1]);
  }
  // The limit counts from here, after the input has been written.
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polled every 20 ms, because waitpid has no timeout. A child ended by a signal gives -1, as
  // does one that outlasts the limit; that one is killed and then reaped.
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// UDP and TCP ports are separate spaces, so the port is looked for with a datagram socket.
inline uint16_t FreeUdpPort() { return testsupport::FreeLoopbackPort(SOCK_DGRAM); }

// nginx on two loopback ports: plain HTTP and HTTPS with the given files.
class Nginx {
 public:
  // certFile and keyFile are the PEM contents, not paths: they are written into dir, where the
  // server configuration expects them. The files have to exist before nginx starts.
  bool Start(const std::filesystem::path& dir, const std::string& certFile, const std::string& keyFile) {
    std::filesystem::create_directories(dir / "www");
    testsupport::WriteFile(dir / "www" / "index.html", "hello from nginx");
    httpPort_ = testsupport::FreeLoopbackPort();
    httpsPort_ = testsupport::FreeLoopbackPort();
    otherPort_ = testsupport::FreeLoopbackPort();
    testsupport::WriteFile(dir / "cert.pem", certFile);
    testsupport::WriteFile(dir / "key.pem", keyFile);
    // The placeholders are numbered: 0 and 1 are the plain ports, 2 the TLS one, 3 the directory.
    // The arguments therefore run HTTP, other, HTTPS.
    auto server = fmt::format(
        "    listen 127.0.0.1:{0};\n    listen 127.0.0.1:{1};\n    listen 127.0.0.1:{2} ssl;\n"
        "    ssl_certificate {3}/cert.pem;\n    ssl_certificate_key {3}/key.pem;\n    root {3}/www;",
        httpPort_, otherPort_, httpsPort_, dir.string());
    if (!testsupport::StartNginx(proc_, dir, server)) return false;
    return proc_.WaitForPort(httpPort_) && proc_.WaitForPort(httpsPort_);
  }
  uint16_t HttpPort() const { return httpPort_; }
  uint16_t HttpsPort() const { return httpsPort_; }
  // A second plain HTTP port with the same content as HttpPort().
  uint16_t OtherPort() const { return otherPort_; }

 private:
  testsupport::PeerProcess proc_;
  uint16_t httpPort_ = 0, httpsPort_ = 0, otherPort_ = 0;
};

// Port 0 lets the kernel choose when the result is passed to bind; getsockname then tells the
// port.
inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A SOCKS5 UDP association with the core's mixed port.
class SocksUdp {
 public:
  // bindAny: the datagram socket is bound to 0.0.0.0.
  bool Open(uint16_t mixedPort, bool bindAny = false) {
    mixed_ = mixedPort;
    ctl_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(mixedPort);
    if (::connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // SOCKS version 5, offering one method, 0 for no authentication. The second byte of the answer
    // is the chosen method and must be 0 as well.
    uint8_t hello[] = {5, 1, 0};
    if (::send(ctl_, hello, 3, 0) != 3) return false;
    uint8_t r[32];
    if (!ReadN(r, 2) || r[1] != 0) return false;
    uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (::send(ctl_, req, sizeof req, 0) != sizeof req) return false;
    if (!ReadN(r, 10) || r[1] != 0) return false;
    // An IPv4 answer has 10 bytes: four of header, four of address and the port, high byte first.
    // Bytes 31 and 144 give 31 * 256 + 144 = 8080. The address is not used, as SendTo goes to
    // loopback.
    relay_ = static_cast<uint16_t>(r[8] << 8 | r[9]);
    if (relay_ == 0) relay_ = mixedPort;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self = bindAny ? sockaddr_in{AF_INET, 0, {INADDR_ANY}, {}} : Loopback(0);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
  }
  // The control connection stays open until here because a SOCKS5 UDP association ends with the
  // TCP connection that asked for it. This also cleans up after an Open that failed midway.
  ~SocksUdp() {
    if (fd_ >= 0) ::close(fd_);
    if (ctl_ >= 0) ::close(ctl_);
  }
  int Fd() const { return fd_; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Sends payload to 127.0.0.1:port through the relay.
  bool SendTo(uint16_t port, const uint8_t* data, size_t n) {
    // The SOCKS5 UDP header: two reserved bytes, fragment 0, address type 1 for IPv4, the address,
    // then the port, high byte first. Port 443 becomes 1, 187.
    std::vector<uint8_t> d{0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    d.insert(d.end(), data, data + n);
    auto a = Loopback(relay_);
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(d.size());
  }
  // One reply's payload (the SOCKS header removed); empty after the wait.
  std::vector<uint8_t> Receive(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return {};
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    // The header is taken to be the 10 bytes of an IPv4 address. A reply with nothing after it
    // gives an empty vector too, so callers cannot tell it from a timeout.
    if (n < 10) return {};
    b.resize(static_cast<size_t>(n));
    b.erase(b.begin(), b.begin() + 10);
    return b;
  }

 private:
  // TCP may deliver an answer in pieces, so this reads on until n bytes are there. The five
  // seconds apply to each piece, not to the whole.
  bool ReadN(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{ctl_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      ssize_t r = ::recv(ctl_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int ctl_ = -1, fd_ = -1;
  uint16_t mixed_ = 0, relay_ = 0;
};

// Echoes every datagram on a loopback port, on a thread of its own.
class UdpEchoThread {
 public:
  UdpEchoThread() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is bound and the port known, so Port() is valid as soon as the
    // constructor returns.
    thread_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short wait lets the loop look at stop_ about every 50 ms, which bounds the join in
        // the destructor.
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) ::sendto(fd_, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  // The socket is closed after the join, so the thread cannot use a descriptor number that has
  // been given out again.
  ~UdpEchoThread() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Carries a UDP client's datagrams to 127.0.0.1:target through the core and
// the replies back; keeps the client's datagrams. It listens on 127.0.0.1
// and [::1] with one port, for clients that look "localhost" up.
class UdpShim {
 public:
  bool Start(uint16_t mixedPort, uint16_t target) {
    target_ = target;
    if (!socks_.Open(mixedPort)) return false;
    front_[0] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(front_[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ::getsockname(front_[0], reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The IPv6 socket takes the port the kernel chose for IPv4. If that bind fails, say on a host
    // without IPv6, the shim carries on with IPv4 alone.
    front_[1] = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port_);
    if (::bind(front_[1], reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
      ::close(front_[1]);
      front_[1] = -1;
    }
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  ~UdpShim() {
    stop_ = true;
    // Without a successful Start there is no thread to join.
    if (thread_.joinable()) thread_.join();
    for (int fd : front_)
      if (fd >= 0) ::close(fd);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::vector<uint8_t>> ClientDatagrams() {
    std::lock_guard l(mu_);
    return sent_;
  }
  size_t Replies() const { return replies_.load(); }
  // When the client's first datagram arrived (the epoch before).
  std::chrono::steady_clock::time_point FirstDatagram() {
    std::lock_guard l(mu_);
    return first_;
  }

 private:
  // One client address is remembered, that of the latest sender, along with the socket it used.
  // Replies go back from that same socket, so the client sees the address it wrote to. The shim
  // therefore serves one client at a time.
  void Loop() {
    sockaddr_storage client{};
    socklen_t clientLen = 0;
    int clientFd = -1;
    std::vector<uint8_t> b(65536);
    while (!stop_) {
      // Entry 0 is the relay and entry i belongs to front_[i - 1]. Without IPv6, poll is given two
      // entries and the loop skips the third.
      pollfd p[3] = {{socks_.Fd(), POLLIN, 0}, {front_[0], POLLIN, 0}, {front_[1], POLLIN, 0}};
      if (::poll(p, front_[1] >= 0 ? 3 : 2, 50) <= 0) continue;
      for (int i = 1; i < 3; ++i) {
        if (front_[i - 1] < 0 || !(p[i].revents & POLLIN)) continue;
        socklen_t len = sizeof client;
        ssize_t n = ::recvfrom(front_[i - 1], b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n <= 0) continue;
        clientFd = front_[i - 1];
        clientLen = len;
        {
          std::lock_guard l(mu_);
          // Time and datagram are stored under one lock, so a caller that sees a datagram also
          // finds its arrival time set.
          if (sent_.empty()) first_ = std::chrono::steady_clock::now();
          sent_.emplace_back(b.begin(), b.begin() + n);
        }
        // Sent after it was recorded, so a reply implies that its datagram is already in sent_.
        socks_.SendTo(target_, b.data(), static_cast<size_t>(n));
      }
      if (p[0].revents & POLLIN) {
        // No wait is needed, as poll has just reported the socket readable.
        auto reply = socks_.Receive(0);
        if (!reply.empty() && clientFd >= 0) {
          ++replies_;
          ::sendto(clientFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), clientLen);
        }
      }
    }
  }

  SocksUdp socks_;
  int front_[2] = {-1, -1};
  uint16_t port_ = 0, target_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> replies_{0};
  // Guards sent_ and first_, which the loop's thread writes while the test reads them.
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
  std::chrono::steady_clock::time_point first_{};
};

}  // namespace krav::bridge::sniffpeers
