// The least a TCP relay of the TUN's kind can cost on this kernel: the
// system stack's path with nothing it could skip.
//
// One thread reads the device (super-packets, as the core's Device hands
// them over), rewrites each TCP packet's ends in place to a listening
// socket of its own and back (the system stack's NAT, its own pure
// rewrite and checksum functions), and writes it back with its virtio-net
// header. One more thread, woken by epoll, accepts, dials the original
// destination (its socket marked to go out directly) and moves the bytes
// both ways by splice through a pipe of the relay's size. No queues, no
// tasks, no locks on the way of a packet. thinAcks: the pure ACKs of a
// batch of reads (up to 64, as the core's reader) thinned by the core's
// AckMerger, the one thing the system stack adds to that path; else every
// packet goes back as it came. twoThreads: as plain, but the reads and the
// writes of the device on threads of their own, a ring of slots between
// them (does a reader that only reads lift the one thread's ceiling?).
//
// The device is made as the TUN inbound makes it (the core's Device:
// IFF_VNET_HDR, the same offloads, MTU and address). Only TCP to the
// server is routed into it (a policy rule; the floor's own sockets, marked,
// go out directly): iperf3's control connection passes it too, as it
// passes the core.
#pragma once

#include "listener/tun/ack_merge.hpp"
#include "listener/tun/device.hpp"
#include "tun_floor_device.hpp"
#include "listener/tun/offload.hpp"
#include "listener/tun/packet.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace krav::e2e {

class TunTcpFloor {
 public:
  // The rules and table of the floor's route, and the mark that keeps its
  // own sockets off it.
  static constexpr int kTable = 2078;
  static constexpr int kMark = 0x2078;
  static constexpr int kRulePref = 47;  // the marked sockets' rule; the route's is the next
  // As the core's relay (net/relay/copy.cpp).
  static constexpr int kPipeSize = 1 << 18;
  static constexpr int kReadBatch = 64;

  // to: the server's address, whose TCP goes into the device. Empty when
  // all went well, else what failed.
  // twoThreads: the device's reads and writes on threads of their own
  // (every packet back as it came): the reader rewrites each read in a
  // slot of a ring, a writer thread writes the slots in order.
  std::string Start(const std::string& to, bool thinAcks, bool (*sh)(const std::string&), bool twoThreads = false) {
    sh_ = sh;
    thinAcks_ = thinAcks && !twoThreads;
    if (std::string e = OpenFloorDevice("ktcpfloor0", dev_); !e.empty()) return e;
    if (!dev_->Offload()) return "the device takes no offloads";
    // The system stack's ends: it listens on the device's address, its
    // clients appear from the next one.
    inet_pton(AF_INET, "198.18.0.1", &listenAddr_);
    inet_pton(AF_INET, "198.18.0.2", &peerAddr_);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return "listen socket";
    // As the core's listener: no pacing for peers on this host.
    static constexpr char kCubic[] = "cubic";
    (void)::setsockopt(listen_, IPPROTO_TCP, TCP_CONGESTION, kCubic, sizeof kCubic - 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = listenAddr_;
    socklen_t alen = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 128) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
      return fmt::format("listen: {}", std::strerror(errno));
    listenPort_ = a.sin_port;
    if (!AddFloorRoute(sh, dev_->Name(), kTable, kMark, kRulePref, "tcp", to)) return "the floor's route could not be set";
    ruled_ = true;
    devEp_ = ::epoll_create1(EPOLL_CLOEXEC);
    relayEp_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (devEp_ < 0 || relayEp_ < 0 || stop_ < 0) return "epoll";
    watch(devEp_, dev_->Fd(), EPOLLIN, nullptr);
    watch(devEp_, stop_, EPOLLIN, &stop_);
    watch(relayEp_, listen_, EPOLLIN, &listen_);
    watch(relayEp_, stop_, EPOLLIN, &stop_);
    if (twoThreads) {
      slots_.assign(kSlots, std::vector<uint8_t>(listener::tun::kVnetHeaderSize + 65535 + 64));
      lens_.assign(kSlots, 0);
      writer_ = std::thread([this] { writeLoop(); });
      reader_ = std::thread([this] { ringReadLoop(); });
    } else {
      reader_ = std::thread([this] { readLoop(); });
    }
    relay_ = std::thread([this] { relayLoop(); });
    return {};
  }

  ~TunTcpFloor() {
    if (reader_.joinable() || relay_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      if (reader_.joinable()) reader_.join();
      if (writer_.joinable()) {
        stopping_.store(true);
        head_.fetch_add(1);  // a wake-up: the writer stops before it looks at slots
        head_.notify_all();
        writer_.join();
      }
      if (relay_.joinable()) relay_.join();
    }
    for (auto& c : conns_) c->Close();
    for (int fd : {listen_, devEp_, relayEp_, stop_})
      if (fd >= 0) ::close(fd);
    if (ruled_) {
      DropFloorRoute(sh_, kRulePref);
    }
    if (dev_) (void)dev_->Close();
  }

  // Device reads and the bytes they carried; connections relayed.
  uint64_t Reads() const { return reads_.load(); }
  uint64_t ReadBytes() const { return readBytes_.load(); }
  uint64_t Relayed() const { return relayed_.load(); }

 private:
  // A client's flow under its port: its ends, network order.
  struct Flow {
    uint32_t client = 0, server = 0;
    uint16_t clientPort = 0, serverPort = 0;
  };
  // A client flow's ends (address << 16 | port, each), as the map keys it.
  struct Key {
    uint64_t client, server;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return std::hash<uint64_t>()(k.client * 1000003u ^ k.server); }
  };
  static Key key(uint32_t a, uint16_t ap, uint32_t b, uint16_t bp) {
    return {uint64_t{a} << 16 | ap, uint64_t{b} << 16 | bp};
  }

  static void watch(int ep, int fd, uint32_t events, void* tag) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    (void)::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }

  // The reader: every read rewritten and written back at once.
  void readLoop() {
    std::vector<uint8_t> b(listener::tun::kVnetHeaderSize + 65535 + 64);
    std::array<epoll_event, 4> events{};
    uint64_t reads = 0, bytes = 0;
    listener::tun::AckMerger acks([this](std::span<const uint8_t> packet, const listener::tun::VnetHeader* h) {
      uint8_t head[listener::tun::kVnetHeaderSize] = {};
      if (h) listener::tun::WriteVnetHeader(*h, head);
      iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
      (void)!::writev(dev_->Fd(), iov, 2);
    });
    if (thinAcks_) acks_ = &acks;
    for (;;) {
      const int n = ::epoll_wait(devEp_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i)
        if (events[i].data.ptr == &stop_) return;
      for (bool more = true; more;) {
        for (int batch = 0; batch < kReadBatch; ++batch) {
          const ssize_t got = ::read(dev_->Fd(), b.data(), b.size());
          if (got <= 0) {
            more = false;
            break;
          }
          ++reads;
          bytes += static_cast<uint64_t>(got);
          handle({b.data(), static_cast<size_t>(got)});
        }
        acks.Flush();
      }
      reads_.store(reads, std::memory_order_relaxed);
      readBytes_.store(bytes, std::memory_order_relaxed);
    }
  }

  void handle(std::span<uint8_t> b) {
    using namespace listener::tun;
    auto h = ReadVnetHeader(b);
    if (!h) return;
    std::span<uint8_t> pkt = b.subspan(kVnetHeaderSize);
    auto v = ParsePacket(pkt);
    if (!v || v->version != 4 || v->proto != kProtoTCP || !PassesWhole(*h, *v)) return;
    uint32_t src, dst;
    std::memcpy(&src, pkt.data() + 12, 4);
    std::memcpy(&dst, pkt.data() + 16, 4);
    const uint16_t sport = htons(v->srcPort), dport = htons(v->dstPort);
    if (src == listenAddr_ && sport == listenPort_) {
      // The listener's answer to a client.
      if (dst != peerAddr_) return;
      const Flow& f = flows_[ntohs(dport)];
      if (!f.clientPort) return;
      RewriteAddrs(pkt, *v, addrPort(f.server, f.serverPort), addrPort(f.client, f.clientPort));
    } else {
      auto [it, made] = ports_.try_emplace(key(src, sport, dst, dport), 0);
      if (made) {
        if (next_ == 0 || next_ > 60000) next_ = 20000;
        it->second = next_++;
        flows_[it->second] = {src, dst, sport, dport};
        // Read by the relay once it accepts (after the handshake).
        origin_[it->second].store(uint64_t{dst} << 16 | dport, std::memory_order_release);
      }
      RewriteAddrs(pkt, *v, addrPort(peerAddr_, htons(it->second)), addrPort(listenAddr_, listenPort_));
    }
    if (h->NeedsCsum()) RefreshPartialChecksum(pkt, *v);
    if (ringLen_) *ringLen_ = kVnetHeaderSize + v->length;
    else if (acks_) acks_->Write(pkt.first(v->length), *v, h->Plain() ? nullptr : &*h);
    else (void)!::write(dev_->Fd(), b.data(), kVnetHeaderSize + v->length);
  }

  // Two threads: the reader fills slot head_ % kSlots, the writer writes
  // slots up to head_ and frees them (tail_); each waits on the other's
  // counter only when the ring is empty or full.
  static constexpr uint32_t kSlots = 64;
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<uint32_t> lens_;  // what to write of each slot (0: nothing)
  std::atomic<uint32_t> head_{0}, tail_{0};
  std::atomic<bool> stopping_{false};
  size_t* ringLen_ = nullptr;  // the reader's: set, handle() leaves the write to the ring
  std::thread writer_;

  void writeLoop() {
    for (uint32_t t = 0;;) {
      uint32_t h = head_.load(std::memory_order_acquire);
      while (h == t && !stopping_.load()) {
        head_.wait(h, std::memory_order_acquire);
        h = head_.load(std::memory_order_acquire);
      }
      if (stopping_.load()) return;
      for (; t != h; ++t) {
        const uint32_t len = lens_[t % kSlots];
        if (len) (void)!::write(dev_->Fd(), slots_[t % kSlots].data(), len);
        tail_.store(t + 1, std::memory_order_release);
        tail_.notify_one();
      }
    }
  }

  void ringReadLoop() {
    std::array<epoll_event, 4> events{};
    uint64_t reads = 0, bytes = 0;
    size_t len = 0;
    ringLen_ = &len;
    for (uint32_t h = 0;;) {
      const int n = ::epoll_wait(devEp_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i)
        if (events[i].data.ptr == &stop_) return;
      for (;;) {
        for (uint32_t t = tail_.load(std::memory_order_acquire); h - t >= kSlots; t = tail_.load(std::memory_order_acquire))
          tail_.wait(t, std::memory_order_acquire);
        auto& b = slots_[h % kSlots];
        const ssize_t got = ::read(dev_->Fd(), b.data(), b.size());
        if (got <= 0) break;
        ++reads;
        bytes += static_cast<uint64_t>(got);
        len = 0;
        handle({b.data(), static_cast<size_t>(got)});
        lens_[h % kSlots] = static_cast<uint32_t>(len);
        head_.store(++h, std::memory_order_release);
        head_.notify_one();
      }
      reads_.store(reads, std::memory_order_relaxed);
      readBytes_.store(bytes, std::memory_order_relaxed);
    }
  }

  static AddrPort addrPort(uint32_t addr, uint16_t port) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &addr, 4);
    return {IpAddr::V4(a), ntohs(port)};
  }

  // One way of a relayed connection: from → pipe → to.
  struct Way {
    int from = -1, to = -1;
    int pipeIn = -1, pipeOut = -1;
    size_t held = 0;  // bytes in the pipe
    bool ended = false;

    // Moves what it can; false on an error (the connection ends).
    bool Pump() {
      while (!ended || held) {
        if (held == 0 && !ended) {
          const ssize_t n = ::splice(from, nullptr, pipeIn, nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (n == 0) {
            ended = true;
            (void)::shutdown(to, SHUT_WR);
            return true;
          }
          if (n < 0) return errno == EAGAIN || errno == EINTR;
          held = static_cast<size_t>(n);
        }
        while (held) {
          const ssize_t n = ::splice(pipeOut, nullptr, to, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (n < 0) return errno == EAGAIN || errno == EINTR;
          held -= static_cast<size_t>(n);
        }
      }
      return true;
    }
  };

  struct Conn {
    int accepted = -1, direct = -1;
    Way down, up;  // direct → accepted, accepted → direct
    void Close() {
      for (int fd : {accepted, direct, down.pipeIn, down.pipeOut, up.pipeIn, up.pipeOut})
        if (fd >= 0) ::close(fd);
      accepted = direct = -1;
      down = up = {};
    }
    bool Done() const { return down.ended && !down.held && up.ended && !up.held; }
  };

  static bool pipeOf(Way& w) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    w.pipeOut = fds[0];
    w.pipeIn = fds[1];
    return true;
  }

  void relayLoop() {
    std::array<epoll_event, 16> events{};
    for (;;) {
      const int n = ::epoll_wait(relayEp_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stop_) return;
        if (tag == &listen_) {
          accept();
          continue;
        }
        Conn& c = *static_cast<Conn*>(tag);
        if (c.accepted < 0) continue;
        if (!c.down.Pump() || !c.up.Pump() || c.Done()) c.Close();
      }
    }
  }

  void accept() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const uint64_t o = origin_[ntohs(peer.sin_port)].load(std::memory_order_acquire);
      if (peer.sin_addr.s_addr != peerAddr_ || !o) {
        ::close(fd);
        continue;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = static_cast<uint32_t>(o >> 16);
      to.sin_port = static_cast<uint16_t>(o);
      // Dialled here and waited for: a connection within this machine.
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int mark = kMark, one = 1;
      (void)::setsockopt(out, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
      auto c = std::make_unique<Conn>();
      c->accepted = fd;
      c->direct = out;
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          ::fcntl(out, F_SETFL, O_NONBLOCK) != 0 || !pipeOf(c->down) || !pipeOf(c->up)) {
        c->Close();
        continue;
      }
      for (int s : {fd, out}) (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c->down.from = c->up.to = out;
      c->up.from = c->down.to = fd;
      watch(relayEp_, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c.get());
      watch(relayEp_, out, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c.get());
      conns_.push_back(std::move(c));
      relayed_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::unique_ptr<listener::tun::Device> dev_;
  bool (*sh_)(const std::string&) = nullptr;
  bool ruled_ = false;
  bool thinAcks_ = false;
  listener::tun::AckMerger* acks_ = nullptr;  // the reader's, when it thins ACKs
  uint32_t listenAddr_ = 0, peerAddr_ = 0;  // network order
  uint16_t listenPort_ = 0;                  // network order
  int listen_ = -1, devEp_ = -1, relayEp_ = -1, stop_ = -1;
  std::thread reader_, relay_;
  // The reader's alone: the port of each client flow, and the flow behind
  // each port (ports go round from 20000, as many as a run makes).
  std::unordered_map<Key, uint16_t, KeyHash> ports_;
  std::vector<Flow> flows_ = std::vector<Flow>(65536);
  uint16_t next_ = 20000;
  // A port's original destination (address << 16 | port), for the relay.
  std::unique_ptr<std::atomic<uint64_t>[]> origin_{new std::atomic<uint64_t>[65536]()};
  std::vector<std::unique_ptr<Conn>> conns_;  // the relay's alone
  std::atomic<uint64_t> reads_{0}, readBytes_{0}, relayed_{0};
};

}  // namespace krav::e2e
