#include "adapter/outbound/direct.hpp"

#include "common/async.hpp"
#include "component/destpolicy/destpolicy.hpp"
#include "component/dialer/dialer.hpp"
#include "net/packet/packet.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/udp_conn.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>

namespace krav::adapter::outbound {

namespace dialer = component::dialer;

namespace {

// A flow of a protocol server with private destinations off: every
// datagram's address is checked before it leaves, one warning per flow.
class GuardedDatagramConn final : public DatagramConn {
 public:
  GuardedDatagramConn(DatagramConnPtr inner, Metadata flow) : inner_(std::move(inner)), flow_(std::move(flow)) {}
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    return inner_->ReadFrom(b);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto ap = to ? to->GetAddrPort() : std::nullopt;
    if (!ap) co_return Result<size_t>(errorf("udp addr invalid"));
    auto st = component::destpolicy::Check(flow_, ap->addr, ap->port, !warned_.exchange(true));
    if (!st.ok()) co_return Result<size_t>(st.error());
    auto op = inner_->WriteTo(b, std::move(to));
    co_return co_await std::move(op);
  }
  awaitable<Result<PacketRead>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Error Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  DatagramConnPtr Upstream() const override { return inner_; }

 private:
  DatagramConnPtr inner_;
  Metadata flow_;
  std::atomic<bool> warned_{false};
};

// A direct flow's socket read and written several datagrams per system
// call. Reads: one wait and one recvmmsg take what has arrived (up to
// kDirectReadBatch), handed out in order before the socket is read again;
// each slot is a 64 KiB pool block, so no datagram is cut, and the blocks
// go back to the pool as the caller releases them. A batch to write goes
// out in runs to one destination, each one sendmmsg (segmented where the
// kernel takes it). Its reads lend pooled blocks and keep the socket's
// read deadline, so no wrapper copies them or waits for them again.
constexpr unsigned kDirectReadBatch = 16;
constexpr int kDirectReadBuffer = 4 << 20;
// A flow whose replies keep coming (the last batch came less than
// kStreamGap before and did not fill the batch) lets them gather for
// kGatherHold before it reads again, as a NIC moderates its interrupts: a
// bulk download's datagrams come a few microseconds apart, and a read
// woken for each one pays the kernel's wake-up, wait and device write per
// datagram, most of a TUN download's CPU. A reply after a pause (a
// lookup's answer, a game's tick) is read at once, and so is the rest of
// a full batch: holding then would cap the flow's rate at a batch per
// hold.
constexpr auto kStreamGap = std::chrono::milliseconds(1);
constexpr auto kGatherHold = std::chrono::microseconds(100);

class BatchedUdpConn final : public net::packet::EnhancePacketConn {
 public:
  BatchedUdpConn(std::shared_ptr<net::socket::UdpConn> inner, std::shared_ptr<net::socket::RawConn> raw)
      : inner_(std::move(inner)), raw_(std::move(raw)) {}
  ~BatchedUdpConn() override {
    for (auto& r : ready_)
      if (r.release) r.release();
  }

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    if (ready_.empty()) {
      if (Error e = co_await fill()) co_return e;
    }
    PacketRead r = std::move(ready_.front());
    ready_.pop_front();
    const size_t n = r.data.size();
    if (n > b.size()) {
      std::copy(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(b.size()), b.begin());
      if (r.release) r.release();
      co_return Result<std::pair<size_t, AddrPtr>>(Error::Wrap(
          net::socket::ErrDatagramTruncated(), fmt::format("datagram truncated: {} bytes into a {}-byte buffer", n, b.size())));
    }
    std::copy(r.data.begin(), r.data.end(), b.begin());
    if (r.release) r.release();
    co_return std::pair<size_t, AddrPtr>{n, std::move(r.from)};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    return inner_->WriteTo(b, std::move(to));
  }
  awaitable<Result<size_t>> WriteToBatch(std::span<const OutDatagram> batch) override {
    size_t done = 0;
    while (done < batch.size()) {
      // The run of datagrams to the destination of the first.
      const auto dest = batch[done].to ? batch[done].to->GetAddrPort() : std::nullopt;
      size_t end = done + 1;
      while (end < batch.size() && dest && batch[end].to && batch[end].to->GetAddrPort() == dest) ++end;
      if (end - done == 1) {
        auto w = co_await inner_->WriteTo(batch[done].data, batch[done].to);
        if (!w.ok()) co_return done ? Result<size_t>(done) : Result<size_t>(w.error());
        ++done;
        continue;
      }
      scratch_.clear();
      lens_.clear();
      for (size_t i = done; i < end; ++i) {
        scratch_.insert(scratch_.end(), batch[i].data.begin(), batch[i].data.end());
        lens_.push_back(batch[i].data.size());
      }
      auto w = co_await inner_->WriteBatch(scratch_.data(), lens_, batch[done].to);
      if (!w.ok()) co_return done ? Result<size_t>(done) : Result<size_t>(w.error());
      done = end;
    }
    co_return done;
  }
  awaitable<Result<PacketRead>> WaitReadFrom() override {
    if (ready_.empty()) {
      if (Error e = co_await fill()) co_return e;
    }
    PacketRead r = std::move(ready_.front());
    ready_.pop_front();
    co_return r;
  }
  Error Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  DatagramConnPtr Upstream() const override { return inner_; }

 private:
  // Waits for the socket, then takes a batch into ready_.
  awaitable<Error> fill() {
    // While replies stream, they gather first and are then read without a
    // wait (more are there by then); otherwise the first call only starts
    // the wait: an idle socket holds no blocks.
    bool armed = lastCount_ < kDirectReadBatch && Clock::now() - lastBatch_ < kStreamGap;
    if (armed) {
      // Out of the reactor while they gather: each arrival would wake the
      // lane's thread for nothing (and cost the sender the wake-up).
      (void)raw_->Quiet();
      co_await Sleep(kGatherHold);
      // A cancellation that came during the hold ends the read as it would
      // have ended the wait.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return ErrCanceled();
    }
    Error failed;
    Error e = co_await raw_->Read([this, &armed, &failed](int fd) {
      if (!armed) {
        armed = true;
        return false;
      }
      return receiveBatch(fd, failed);
    });
    if (e) co_return e;
    lastBatch_ = Clock::now();
    co_return failed;
  }

  bool receiveBatch(int fd, Error& failed) {
    constexpr size_t kSlot = 65536;
    std::array<buf::Block, kDirectReadBatch> blocks;
    std::array<iovec, kDirectReadBatch> iov{};
    std::array<sockaddr_storage, kDirectReadBatch> from{};
    std::array<mmsghdr, kDirectReadBatch> msgs{};
    // Room for the segment size of a joined read (UDP_GRO).
    alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kDirectReadBatch> ctl;
    for (unsigned i = 0; i < kDirectReadBatch; ++i) {
      blocks[i] = buf::Get(static_cast<std::ptrdiff_t>(kSlot));
      // A joined read fills the whole block (at most 64 KiB less headers).
      iov[i] = {blocks[i].data, kSlot};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = ctl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctl[i].size();
      }
    }
    const int got = ::recvmmsg(fd, msgs.data(), kDirectReadBatch, MSG_DONTWAIT, nullptr);
    const int err = got < 0 ? errno : 0;
    const unsigned kept = got > 0 ? static_cast<unsigned>(got) : 0;
    for (unsigned i = kept; i < kDirectReadBatch; ++i) (void)buf::Put(blocks[i]);
    if (got < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return false;
      failed = errorf("read: {}", std::strerror(err));
      return true;
    }
    for (unsigned i = 0; i < kept; ++i) {
      auto ap = net::socket::FromSockaddr(reinterpret_cast<const sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
      AddrPtr sender = ap ? std::make_shared<const UdpAddr>(std::move(*ap)) : nullptr;
      const size_t n = std::min<size_t>(msgs[i].msg_len, net::socket::kMaxDatagram);
      // A joined read goes out as the datagrams it joined, each a view of
      // the one block, so callers still see one datagram per read.
      const size_t segment = gro_ ? net::socket::GroSegment(msgs[i].msg_hdr) : 0;
      if (segment) {
        net::socket::LendSegments(blocks[i], msgs[i].msg_len, segment, sender, ready_);
      } else {
        ready_.push_back(net::socket::LendBlock(blocks[i], n, std::move(sender)));
      }
    }
    lastCount_ = kept;
    return kept > 0;
  }

 public:
  // Joined reads: set once, before the first read.
  void SetGro(bool on) { gro_ = on; }

 private:
  std::shared_ptr<net::socket::UdpConn> inner_;
  std::shared_ptr<net::socket::RawConn> raw_;
  std::deque<PacketRead> ready_;  // read in order, one reader at a time
  bool gro_ = false;
  TimePoint lastBatch_{};  // when the last batch came (the reader's alone)
  unsigned lastCount_ = 0;  // and the reads it took: a full one holds nothing back
  // A run to write, back to back (one writer at a time).
  std::vector<uint8_t> scratch_;
  std::vector<size_t> lens_;
};

// The direct socket with batched reads and writes where it is a plain UDP socket.
DatagramConnPtr withBatchedIo(DatagramConnPtr pc) {
  auto udp = std::dynamic_pointer_cast<net::socket::UdpConn>(pc);
  if (!udp) return pc;
  auto raw = udp->SyscallConn();
  if (!raw.ok()) return pc;
  // Room for a burst of replies while the flow's thread is busy elsewhere:
  // the default (about 200 KB, 2 ms at 800 Mbit/s) overflowed under load,
  // a quarter of a TUN flow's replies lost. The kernel caps it at its
  // rmem_max; best effort.
  (void)udp->SetReadBuffer(kDirectReadBuffer);
  auto conn = std::make_shared<BatchedUdpConn>(udp, std::move(*raw));
  // Where the device joins a sender's datagrams (GRO, as real NICs do), one
  // receive takes many: the kernel's cost per datagram is most of a UDP
  // download's. An old kernel refuses it; reads are then one per datagram.
  // Through the socket's own setter, so that it knows its reads come joined.
  conn->SetGro(!udp->SetGro(true));
  return conn;
}

}  // namespace

Direct::Direct(BaseOption option, component::loopback::Detector loopBack)
    : Base(std::move(option)), loopBack(std::move(loopBack)) {}

awaitable<Result<ConnPtr>> Direct::DialContext(ContextPtr ctx, const Metadata& metadata) {
  if (auto err = loopBack.CheckConn(metadata)) co_return err;
  auto opts = DialOptions();
  std::string remote = metadata.RemoteAddress();
  if (metadata.PrivateDestinationsOff) {
    // Resolved here once and dialled by address, so the address checked is
    // the one connected to (a second lookup could answer differently).
    IpAddr ip = metadata.DstIP;
    if (!metadata.Host.empty()) {
      if (auto lit = IpAddr::Parse(metadata.Host); lit.ok()) {
        ip = *lit;
      } else {
        auto r = co_await resolveIPWithResolver(ctx, metadata.Host, prefer, directTargetResolver());
        if (!r.ok()) co_return r.error();
        ip = *r;
      }
    }
    if (auto st = component::destpolicy::Check(metadata, ip, metadata.DstPort); !st.ok()) co_return st.error();
    remote = AddrPort{ip.Unmap(), metadata.DstPort}.String();
  }
  if (auto resolver = directTargetResolver()) opts.push_back(dialer::WithResolver(std::move(resolver)));
  auto c = co_await dialer::DialContext(std::move(ctx), "tcp", remote, std::move(opts));
  if (!c.ok()) co_return c.error();
  ConnPtr wrapped = NewConn(std::move(*c), *this);
  co_return loopBack.NewConn(std::move(wrapped));
}

awaitable<Result<PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  if (auto err = loopBack.CheckPacketConn(metadata)) co_return err;
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  AddrPort remote{m.DstIP.Unmap(), m.DstPort};
  if (auto st = component::destpolicy::Check(m, m.DstIP, m.DstPort); !st.ok()) co_return st.error();
  auto pc = co_await dialer::ListenPacket(std::move(ctx), "udp", "", remote, DialOptions());
  if (!pc.ok()) co_return pc.error();
  *pc = withBatchedIo(std::move(*pc));
  // The socket (batched or not) keeps its read deadline: a wrapper that
  // waits for it again costs a task and a copy per datagram, and hides the
  // batched writes.
  const bool ownDeadlines = dynamic_cast<BatchedUdpConn*>(pc->get()) || dynamic_cast<net::socket::UdpConn*>(pc->get());
  if (m.PrivateDestinationsOff) *pc = std::make_shared<GuardedDatagramConn>(std::move(*pc), m);
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  PacketConnPtr wrapped = newPacketConn(std::move(*pc), std::move(self), ownDeadlines);
  co_return loopBack.NewPacketConn(std::move(wrapped));
}

awaitable<Status> Direct::ResolveUDP(ContextPtr ctx, Metadata& metadata) const {
  auto direct = directTargetResolver();
  if (metadata.Host.empty() || (metadata.Resolved() && direct == mainResolver())) co_return Status();
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata.Host, prefer, direct);
  if (!ip.ok()) co_return wrapf(ip.error(), "can't resolve ip: {}", ip.error());
  metadata.DstIP = *ip;
  co_return Status();
}

bool Direct::IsL3Protocol(const Metadata&) const { return true; }

namespace {

std::shared_ptr<Direct> NewBuiltinDirect(std::string name, AdapterType type) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Type = type;
  opt.UDP = true;
  return std::make_shared<Direct>(std::move(opt), component::loopback::NewDetector());
}

}  // namespace

std::shared_ptr<Direct> NewDirect() { return NewBuiltinDirect("DIRECT", AdapterType::Direct); }
std::shared_ptr<Direct> NewCompatible() { return NewBuiltinDirect("COMPATIBLE", AdapterType::Compatible); }

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option, std::string providerName) {
  BaseOption opt;
  opt.Name = option.Name;
  opt.Type = AdapterType::Direct;
  opt.ProviderName = std::move(providerName);
  opt.UDP = true;
  opt.TFO = option.Basic.TFO;
  opt.MPTCP = option.Basic.MPTCP;
  opt.Interface = option.Basic.Interface;
  opt.RoutingMark = option.Basic.RoutingMark;
  opt.Prefer = option.Basic.IPVersion;
  return std::make_shared<Direct>(std::move(opt), component::loopback::NewDetector());
}

}  // namespace krav::adapter::outbound
