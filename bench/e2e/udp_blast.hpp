// A datagram load of our own for the UDP forward comparisons: one sender
// writes numbered datagrams as fast as it can (sendmmsg, 32 a call) to a
// forwarder on loopback; one receiver takes what the forwarder passes on
// and counts them and those that came after a later one (reordered). The
// same load drives socat and the core's paths, so their rates compare.
// A SOCKS5 UDP relay gets each datagram behind the header that names the
// receiver.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace krav::e2e {

struct BlastResult {
  double sentPerSecond = 0;
  double receivedPerSecond = 0;
  uint64_t received = 0;
  uint64_t reordered = 0;
};

// A UDP socket bound to 127.0.0.1 on a port the kernel picks.
inline int BlastSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The receiving end: bind it first, hand its port to the forwarder, then
// Run.
class BlastReceiver {
 public:
  BlastReceiver() { fd_ = BlastSocket(port_); }
  ~BlastReceiver() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends for the given time from a socket of its own to forwarder port
// `to`; socksTo names the receiver's port in a SOCKS5 header when nonzero.
inline BlastResult Blast(BlastReceiver& receiver, uint16_t to, int seconds, size_t length, uint16_t socksTo = 0) {
  constexpr unsigned kBatch = 32;
  const size_t head = socksTo ? 10 : 0;
  length = std::max<size_t>(length, 8);
  std::atomic<bool> stop{false};
  BlastResult out;
  // Drains what an earlier run left.
  {
    std::vector<uint8_t> sink(65536);
    while (::recv(receiver.Fd(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
  }
  std::thread rx([&] {
    std::vector<uint8_t> bufs(kBatch * 65536);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    uint64_t highest = 0, received = 0, reordered = 0;
    timeval tv{0, 100000};
    ::setsockopt(receiver.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop.load(std::memory_order_relaxed)) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {bufs.data() + i * 65536, 65536};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(receiver.Fd(), msgs, kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len < 8) continue;
        uint64_t seq;
        std::memcpy(&seq, bufs.data() + size_t(i) * 65536, 8);
        ++received;
        if (seq < highest) ++reordered;
        else highest = seq;
      }
    }
    out.received = received;
    out.reordered = reordered;
  });
  uint16_t sport = 0;
  int tx = BlastSocket(sport);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(to);
  ::connect(tx, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  std::vector<uint8_t> bufs(kBatch * (head + length));
  for (unsigned i = 0; i < kBatch; ++i) {
    uint8_t* d = bufs.data() + i * (head + length);
    if (socksTo) {
      const uint8_t h[10] = {0, 0, 0, 1, 127, 0, 0, 1, uint8_t(socksTo >> 8), uint8_t(socksTo)};
      std::memcpy(d, h, 10);
    }
  }
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  uint64_t seq = 1, sent = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (unsigned i = 0; i < kBatch; ++i) {
      uint8_t* d = bufs.data() + i * (head + length);
      uint64_t s = seq + i;
      std::memcpy(d + head, &s, 8);
      iov[i] = {d, head + length};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(tx, msgs, kBatch, 0);
    if (n > 0) {
      seq += unsigned(n);
      sent += unsigned(n);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // What is still on its way arrives within a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.store(true);
  rx.join();
  ::close(tx);
  out.sentPerSecond = double(sent) / secs;
  out.receivedPerSecond = double(out.received) / secs;
  return out;
}

}  // namespace krav::e2e
