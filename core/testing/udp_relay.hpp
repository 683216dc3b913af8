// Test support: a UDP relay on a free loopback port in front of a loopback
// UDP server, shaping each direction like a slow or lossy path (this
// kernel has no netem): a seeded random loss, a fixed one-way delay and a
// rate cap with a bounded bottleneck queue (tail drop). Each client address
// gets a socket of its own toward the server, so the server sees one source
// per client, as behind a NAT.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace krav::testsupport {

// How one direction of a UdpRelay treats its datagrams.
struct UdpLink {
  double loss = 0;                    // chance a datagram is dropped, 0..1
  std::chrono::microseconds delay{0};  // one-way delay added to each datagram
  uint64_t rate = 0;                  // bytes per second through the bottleneck; 0: no cap
  size_t queue = 256 * 1024;          // bytes the bottleneck holds before it drops (with a rate)
};

// What one direction of a UdpRelay did.
struct UdpLinkStats {
  uint64_t received = 0;    // datagrams that came in
  uint64_t forwarded = 0;   // datagrams sent on
  uint64_t lost = 0;        // dropped by the random loss
  uint64_t overflowed = 0;  // dropped by a full bottleneck queue
  uint64_t bytes = 0;       // payload bytes sent on
};

class UdpRelay {
 public:
  // up: client to server; down: server to client. Each direction draws its
  // losses from a generator of its own seeded from seed, so a run with the
  // same seed and the same datagrams loses the same ones.
  explicit UdpRelay(uint16_t target, UdpLink up = {}, UdpLink down = {}, uint64_t seed = 1)
      : target_(target) {
    dirs_[0].link = up;
    dirs_[1].link = down;
    dirs_[0].rng.seed(seed * 2 + 1);
    dirs_[1].rng.seed(seed * 2 + 2);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("udp relay: bind");
    port_ = ntohs(a.sin_port);
    BigBuffers(fd_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("udp relay: eventfd");
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    Wake();
    thread_.join();
    for (auto& f : flows_) ::close(f.fd);
    ::close(wake_);
    ::close(fd_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The relay's port on 127.0.0.1: clients send here.
  uint16_t Port() const { return port_; }

  // Changes a direction's shape for the datagrams that come in from now on.
  void SetUp(UdpLink l) { Set(0, l); }
  void SetDown(UdpLink l) { Set(1, l); }

  UdpLinkStats Up() const { return Stats(0); }
  UdpLinkStats Down() const { return Stats(1); }
  // Client addresses seen so far (one server-side socket each).
  int Clients() const {
    std::lock_guard l(mu_);
    return int(flows_.size());
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Flow {
    sockaddr_in client{};
    int fd = -1;  // connected to the server
  };
  struct Packet {
    Clock::time_point at;
    size_t flow;
    std::vector<uint8_t> data;
  };
  struct Dir {
    UdpLink link;
    UdpLinkStats stats;
    std::mt19937_64 rng;
    Clock::time_point busyUntil{};  // when the bottleneck has sent all it holds
    Clock::time_point last{};       // latest release time queued (keeps order across a change)
    std::deque<Packet> queue;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static void BigBuffers(int fd) {
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  void Set(int d, UdpLink l) {
    std::lock_guard g(mu_);
    dirs_[d].link = l;
  }
  UdpLinkStats Stats(int d) const {
    std::lock_guard g(mu_);
    return dirs_[d].stats;
  }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Index of the flow for a client address, made on first sight.
  size_t FlowFor(const sockaddr_in& from) {
    for (size_t i = 0; i < flows_.size(); ++i)
      if (flows_[i].client.sin_port == from.sin_port && flows_[i].client.sin_addr.s_addr == from.sin_addr.s_addr)
        return i;
    Flow f;
    f.client = from;
    f.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in t = Loopback(target_);
    if (f.fd < 0 || ::connect(f.fd, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      if (f.fd >= 0) ::close(f.fd);
      return SIZE_MAX;
    }
    BigBuffers(f.fd);
    std::lock_guard g(mu_);
    flows_.push_back(f);
    return flows_.size() - 1;
  }

  // Under mu_: loss, then the bottleneck, then the delay.
  void Admit(int d, size_t flow, const uint8_t* p, size_t n, Clock::time_point now) {
    Dir& dir = dirs_[d];
    ++dir.stats.received;
    if (dir.link.loss > 0 && std::uniform_real_distribution<double>(0, 1)(dir.rng) < dir.link.loss) {
      ++dir.stats.lost;
      return;
    }
    Clock::time_point out = now;
    if (dir.link.rate > 0) {
      if (dir.busyUntil < now) dir.busyUntil = now;
      double backlog = std::chrono::duration<double>(dir.busyUntil - now).count() * double(dir.link.rate);
      if (backlog + double(n) > double(dir.link.queue)) {
        ++dir.stats.overflowed;
        return;
      }
      dir.busyUntil += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(n) / double(dir.link.rate)));
      out = dir.busyUntil;
    }
    out += dir.link.delay;
    out = std::max(out, dir.last);
    dir.last = out;
    dir.queue.push_back(Packet{out, flow, std::vector<uint8_t>(p, p + n)});
  }

  // Sends what is due; returns the next release time (or max).
  Clock::time_point Release(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (int d = 0; d < 2; ++d) {
      for (;;) {
        Packet pkt;
        {
          std::lock_guard g(mu_);
          auto& q = dirs_[d].queue;
          if (q.empty()) break;
          if (q.front().at > now) {
            next = std::min(next, q.front().at);
            break;
          }
          pkt = std::move(q.front());
          q.pop_front();
        }
        const Flow& f = flows_[pkt.flow];
        ssize_t sent = d == 0 ? ::send(f.fd, pkt.data.data(), pkt.data.size(), 0)
                              : ::sendto(fd_, pkt.data.data(), pkt.data.size(), 0,
                                         reinterpret_cast<const sockaddr*>(&f.client), sizeof f.client);
        std::lock_guard g(mu_);
        if (sent == ssize_t(pkt.data.size())) {
          ++dirs_[d].stats.forwarded;
          dirs_[d].stats.bytes += pkt.data.size();
        }
      }
    }
    return next;
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    std::vector<pollfd> fds;
    while (!stop_) {
      Clock::time_point next = Release(Clock::now());
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({fd_, POLLIN, 0});
      for (auto& f : flows_) fds.push_back({f.fd, POLLIN, 0});
      timespec ts{1, 0};
      if (next != Clock::time_point::max()) {
        auto wait = std::max(next - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
      }
      if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      // Drain each socket: a burst is shaped as it came.
      if (fds[1].revents & (POLLIN | POLLERR)) {
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          size_t flow = FlowFor(from);
          if (flow == SIZE_MAX) continue;
          std::lock_guard g(mu_);
          Admit(0, flow, buf.data(), size_t(n), Clock::now());
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLERR))) continue;  // recv clears an ICMP error
        for (;;) {
          ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
          if (n < 0) break;
          std::lock_guard g(mu_);
          Admit(1, i - 2, buf.data(), size_t(n), Clock::now());
        }
      }
    }
  }

  uint16_t target_;
  int fd_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Dir dirs_[2];
  std::vector<Flow> flows_;  // grown by the relay's thread only
  std::thread thread_;
};

}  // namespace krav::testsupport
