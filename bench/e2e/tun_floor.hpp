// The least a UDP reply relay of the TUN's kind can cost on this kernel:
// one thread, woken by epoll when a direct socket is readable, takes what
// is there with one recvmmsg (as many as the core's direct socket takes
// per wait) and writes it into the device as the system stack does, one
// USO super-packet per batch (a datagram alone plain, with its full
// checksum), the headers built once per batch and the payloads handed to
// writev where they were received. No queues, tasks, locks or copies.
//
// The device is made as the TUN inbound makes it (the core's Device:
// IFF_VNET_HDR, the same offloads, MTU and address). Only UDP to the
// server is routed into it (a policy rule, so the floor's own sockets,
// marked, go out directly); iperf3's control connection stays on the veth.
// The client's datagrams (iperf3 -R sends a greeting) go out through a
// socket per client end, sent one by one. With gro its sockets take joined
// reads (UDP_GRO) and cut them into their datagrams, as the core does.
#pragma once

#include "listener/tun/device.hpp"
#include "tun_floor_device.hpp"
#include "listener/tun/packet.hpp"
#include "net/socket/udp_conn.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace krav::e2e {

class TunFloor {
 public:
  // The rule and table the floor's route uses, and the mark that keeps its
  // own sockets off it.
  static constexpr int kTable = 2077;
  static constexpr int kMark = 0x2077;
  static constexpr int kRulePref = 49;  // the marked sockets' rule; the route's is the next
  static constexpr unsigned kMaxBatch = 64;

  // to: the server's address, whose UDP goes into the device. batch: the
  // datagrams one recvmmsg takes (the core's direct socket takes 16).
  // Empty when all went well, else what failed.
  // gro: its sockets take joined reads (UDP_GRO), as the core's direct
  // socket does, each cut into its datagrams.
  // holdUs: how long it lets replies gather after a wake-up before it
  // reads them (0: at once; none after a read that filled the batch), as
  // the core's direct socket does while replies stream.
  std::string Start(const std::string& to, unsigned batch, bool (*sh)(const std::string&), bool gro = false,
                    unsigned holdUs = 0) {
    batch_ = batch < 1 ? 1 : batch > kMaxBatch ? kMaxBatch : batch;
    gro_ = gro;
    holdUs_ = holdUs;
    sh_ = sh;
    if (std::string e = OpenFloorDevice("kfloor0", dev_); !e.empty()) return e;
    if (!dev_->UdpOffload()) return "the kernel does not take UDP super-packets on the device";
    if (!AddFloorRoute(sh, dev_->Name(), kTable, kMark, kRulePref, "udp", to)) return "the floor's route could not be set";
    ruled_ = true;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ < 0 || stop_ < 0) return "epoll";
    watch(dev_->Fd(), nullptr);
    watch(stop_, &stop_);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  ~TunFloor() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (auto& [key, f] : flows_) ::close(f->fd);
    if (ep_ >= 0) ::close(ep_);
    if (stop_ >= 0) ::close(stop_);
    if (ruled_) {
      DropFloorRoute(sh_, kRulePref);
    }
    if (dev_) (void)dev_->Close();
  }

  // Device writes and the datagrams they carried, once stopped.
  uint64_t Writes() const { return writes_.load(); }
  uint64_t Datagrams() const { return datagrams_.load(); }

 private:
  struct Flow {
    int fd = -1;
    uint32_t client = 0;  // network order, as the header takes them
    uint16_t clientPort = 0;
  };
  using Key = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;

  void watch(int fd, void* tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = tag;
    (void)::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }

  static uint32_t add(uint32_t sum, const uint8_t* p, size_t n) {
    for (; n > 1; p += 2, n -= 2) sum += uint32_t{p[0]} << 8 | p[1];
    if (n) sum += uint32_t{p[0]} << 8;
    return sum;
  }
  static uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
  }
  static void be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }

  void run() {
    std::array<epoll_event, 16> events{};
    for (;;) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stop_) return;
        if (!tag) {
          fromClient();
          continue;
        }
        if (holdUs_ && lastGot_ < static_cast<int>(batch_)) {
          const timespec hold{0, static_cast<long>(holdUs_) * 1000};
          ::nanosleep(&hold, nullptr);
        }
        toClient(*static_cast<Flow*>(tag));
      }
    }
  }

  // The client's datagrams out through its flow's socket.
  void fromClient() {
    static thread_local std::vector<uint8_t> buf(10 + 65536);
    for (;;) {
      const ssize_t got = ::read(dev_->Fd(), buf.data(), buf.size());
      if (got <= 0) return;
      const uint8_t* p = buf.data() + 10;
      const size_t len = static_cast<size_t>(got) - 10;
      if (len < 28 || p[0] >> 4 != 4 || p[9] != 17) continue;
      const size_t ihl = size_t{p[0] & 0xfu} * 4;
      if (len < ihl + 8) continue;
      uint32_t src, dst;
      std::memcpy(&src, p + 12, 4);
      std::memcpy(&dst, p + 16, 4);
      uint16_t sport, dport;
      std::memcpy(&sport, p + ihl, 2);
      std::memcpy(&dport, p + ihl + 2, 2);
      auto& f = flows_[Key{src, sport, dst, dport}];
      if (!f) {
        f = std::make_unique<Flow>();
        f->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int mark = kMark, rcv = 4 << 20;
        (void)::setsockopt(f->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        (void)::setsockopt(f->fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        if (gro_) gro_ = net::socket::EnableGro(f->fd);
        f->client = src;
        f->clientPort = sport;
        watch(f->fd, f.get());
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = dst;
      to.sin_port = dport;
      (void)::sendto(f->fd, p + ihl + 8, len - ihl - 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // One recvmmsg of replies, one write into the device per run.
  void toClient(Flow& f) {
    constexpr size_t kSlot = 65536;
    static thread_local std::vector<uint8_t> slots(kMaxBatch * kSlot);
    std::array<iovec, kMaxBatch> in{};
    std::array<sockaddr_in, kMaxBatch> from{};
    std::array<mmsghdr, kMaxBatch> msgs{};
    alignas(cmsghdr) static thread_local std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMaxBatch> ctl{};
    for (unsigned i = 0; i < batch_; ++i) {
      in[i] = {slots.data() + i * kSlot, kSlot};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &in[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = ctl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctl[i].size();
      }
    }
    const int got = ::recvmmsg(f.fd, msgs.data(), batch_, MSG_DONTWAIT, nullptr);
    lastGot_ = got;
    if (got <= 0) return;
    // Every datagram as a view (a joined read gives several), with its sender.
    views_.clear();
    for (int i = 0; i < got; ++i) {
      const size_t n = msgs[i].msg_len;
      size_t seg = gro_ ? net::socket::GroSegment(msgs[i].msg_hdr) : 0;
      if (seg == 0 || seg >= n) seg = n;
      auto* p = static_cast<uint8_t*>(in[i].iov_base);
      if (n == 0) views_.push_back({p, 0, &from[i]});
      for (size_t at = 0; at < n; at += seg) views_.push_back({p + at, std::min(seg, n - at), &from[i]});
    }
    // Runs from one sender, of one size (the last may be shorter), within
    // 64 KiB: each one super-packet (as the stack's coalescer joins them).
    size_t at = 0;
    while (at < views_.size()) {
      const size_t size = views_[at].n;
      size_t end = at + 1;
      size_t total = 28 + size;
      while (end < views_.size() && end - at < kMaxRun && size > 0 && views_[end].n > 0 && views_[end].n <= size &&
             views_[end].from->sin_addr.s_addr == views_[at].from->sin_addr.s_addr &&
             views_[end].from->sin_port == views_[at].from->sin_port && total + views_[end].n <= 0xffff &&
             views_[end - 1].n == size) {
        total += views_[end].n;
        ++end;
      }
      write(f, *views_[at].from, views_.data() + at, end - at, total);
      at = end;
    }
  }

  struct View {
    uint8_t* p;
    size_t n;
    const sockaddr_in* from;
  };
  static constexpr size_t kMaxRun = 64;

  void write(const Flow& f, const sockaddr_in& src, const View* views, size_t count, size_t total) {
    uint8_t head[10 + 28] = {};
    uint8_t* ip = head + 10;
    ip[0] = 0x45;
    be16(ip + 2, static_cast<uint16_t>(total));
    ip[6] = 0x40;  // DF
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(ip + 12, &src.sin_addr.s_addr, 4);
    std::memcpy(ip + 16, &f.client, 4);
    be16(ip + 10, static_cast<uint16_t>(~fold(add(0, ip, 20))));
    uint8_t* udp = ip + 20;
    std::memcpy(udp, &src.sin_port, 2);
    std::memcpy(udp + 2, &f.clientPort, 2);
    const uint16_t udpLen = static_cast<uint16_t>(total - 20);
    be16(udp + 4, udpLen);
    uint32_t pseudo = add(0, ip + 12, 8) + 17 + udpLen;
    std::array<iovec, 1 + kMaxRun> out{};
    out[0] = {head, sizeof head};
    // Datagrams side by side in one receive go as one piece.
    int pieces = 1;
    for (size_t i = 0; i < count; ++i) {
      iovec& last = out[static_cast<size_t>(pieces - 1)];
      if (pieces > 1 && static_cast<uint8_t*>(last.iov_base) + last.iov_len == views[i].p)
        last.iov_len += views[i].n;
      else
        out[static_cast<size_t>(pieces++)] = {views[i].p, views[i].n};
    }
    if (count == 1) {
      // Plain, its sum made here (as the stack writes a datagram alone).
      // The stack's own sum, so the floor pays what it pays.
      uint32_t sum = listener::tun::ChecksumAdd(pseudo, {udp, 8});
      sum = listener::tun::ChecksumAdd(sum, {views[0].p, views[0].n});
      const uint16_t c = static_cast<uint16_t>(~listener::tun::ChecksumFold(sum));
      be16(udp + 6, c == 0 ? 0xffff : c);
    } else {
      // struct virtio_net_hdr: NEEDS_CSUM, GSO_UDP_L4, the host's order.
      head[0] = 1;
      head[1] = 5;
      const uint16_t hdrLen = 28, gsoSize = static_cast<uint16_t>(views[0].n), start = 20, offset = 6;
      std::memcpy(head + 2, &hdrLen, 2);
      std::memcpy(head + 4, &gsoSize, 2);
      std::memcpy(head + 6, &start, 2);
      std::memcpy(head + 8, &offset, 2);
      be16(udp + 6, fold(pseudo));
    }
    (void)!::writev(dev_->Fd(), out.data(), pieces);
    writes_.fetch_add(1, std::memory_order_relaxed);
    datagrams_.fetch_add(count, std::memory_order_relaxed);
  }

  std::unique_ptr<listener::tun::Device> dev_;
  bool (*sh_)(const std::string&) = nullptr;
  bool ruled_ = false;
  unsigned batch_ = 16;
  int ep_ = -1, stop_ = -1;
  std::thread thread_;
  std::map<Key, std::unique_ptr<Flow>> flows_;  // the floor's thread alone, once started
  std::atomic<uint64_t> writes_{0}, datagrams_{0};
  bool gro_ = false;
  unsigned holdUs_ = 0;
  int lastGot_ = 0;  // the last read's datagrams: after a full one, no hold
  std::vector<View> views_;  // the floor's thread alone
};

}  // namespace krav::e2e
