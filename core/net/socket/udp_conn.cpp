/*
 * Moves datagrams between UDP sockets and coroutines. The connection's reads and writes share one
 * pattern: a system call inside the core's Try, a retry after EINTR, and WaitReady when the kernel
 * would block. The batch calls carry up to 64 messages and can use GRO and GSO to join runs of
 * datagrams. Pooled reads lend allocator blocks through release functions that give them back
 * once. The last functions place a bound socket on a lane, or spread its address over all lanes
 * with a SO_REUSEPORT group.
 */
#include "net/socket/udp_conn.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include "common/buf/buffer.hpp"
#include "common/lanes.hpp"
#include "net/socket/addr_convert.hpp"

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

namespace krav::net::socket {

namespace ip = boost::asio::ip;

namespace {

#ifdef __linux__
// Makes the receive report the datagram's real length.
constexpr int kTruncFlag = MSG_TRUNC;
#else
constexpr int kTruncFlag = 0;
#endif

Error Truncated(size_t n, size_t room) {
  return Error::Wrap(ErrDatagramTruncated(),
                     fmt::format("datagram truncated: {} bytes into a {}-byte buffer", n, room));
}

// Null when the kernel's address does not convert, so a datagram can come without a sender.
AddrPtr SenderOf(const sockaddr_storage& ss, socklen_t len) {
  auto ap = FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!ap) return nullptr;
  return std::make_shared<const UdpAddr>(std::move(*ap));
}

// Holds a lent block; the last copy of a release function, or the release
// itself, puts it back exactly once.
struct LentBlock {
  explicit LentBlock(buf::Block b) : block(b) {}
  ~LentBlock() { Release(); }
  void Release() {
    // The exchange lets just the first caller through. A later Release, or the destructor after
    // one, must not touch the block, which may already serve another read.
    if (!released.exchange(true, std::memory_order_acq_rel)) (void)buf::Put(block);
  }
  buf::Block block;
  std::atomic<bool> released{false};
};

// The tail of a datagram larger than a packet block lands here, so the
// common case needs one block and one receive.
uint8_t* Overflow() {
  // 65,535 - 16,384 = 49,151 bytes per thread. One area per thread is enough because ReceiveInto
  // copies the tail out before it returns, with no suspension in between.
  thread_local std::unique_ptr<uint8_t[]> area(new uint8_t[kMaxDatagram - buf::kPacketSize]);
  return area.get();
}

// What one invocation of the pooled read's callback left.
struct PooledRead {
  bool armed = false;
  buf::Block block;
  size_t n = 0;
  Error err;
  AddrPtr from;
};

// The callback ReadPooled gives to RawConn::Read. False asks for another wait; true ends the loop
// with either a block or an error in st.
bool ReceiveInto(PooledRead& st, int fd) {
  if (!st.armed) {
    // The first call only starts the wait: an idle socket holds no block.
    st.armed = true;
    return false;
  }
  buf::Block blk = buf::Get(static_cast<std::ptrdiff_t>(buf::kPacketSize));
  uint8_t* over = Overflow();
  // The kernel fills the packet block first and spills the rest: a 20,000-byte datagram leaves
  // 16,384 bytes in blk and 3,616 in over.
  iovec iov[2] = {{blk.data, buf::kPacketSize}, {over, kMaxDatagram - buf::kPacketSize}};
  sockaddr_storage ss{};
  msghdr mh{};
  mh.msg_name = &ss;
  mh.msg_namelen = sizeof ss;
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  ssize_t n = ::recvmsg(fd, &mh, kTruncFlag);
  if (n < 0) {
    int err = errno;
    (void)buf::Put(blk);
    if (WouldBlock(err) || err == EINTR) return false;  // still armed: receive after the next wait
    st.err = SysError(err);
    st.armed = false;
    return true;
  }
  st.from = SenderOf(ss, mh.msg_namelen);
  st.armed = false;
  auto got = static_cast<size_t>(n);
  if (got > kMaxDatagram || (mh.msg_flags & MSG_TRUNC)) {
    (void)buf::Put(blk);
    st.err = Truncated(got, kMaxDatagram);
    return true;
  }
  if (got > buf::kPacketSize) {
    // A reader gets one contiguous span, so both parts are joined in a block of the full size and
    // the small one goes back.
    buf::Block big = buf::Get(static_cast<std::ptrdiff_t>(got));
    std::memcpy(big.data, blk.data, buf::kPacketSize);
    std::memcpy(big.data + buf::kPacketSize, over, got - buf::kPacketSize);
    (void)buf::Put(blk);
    blk = big;
  }
  // From here st owns the block, and ReadPooled must lend it or put it back.
  st.block = blk;
  st.n = got;
  return true;
}

}  // namespace

// Never freed, so the reference stays valid while other static objects are destroyed.
const Error& ErrDatagramTruncated() {
  static const Error& e = *new Error(Error::New("datagram truncated"));
  return e;
}

// Takes over the block on every path. When n is 0 or larger than the block, the result carries the
// sender alone.
PacketRead LendBlock(buf::Block block, size_t n, AddrPtr from) {
  PacketRead out;
  out.from = std::move(from);
  if (n == 0 || n > block.len) {
    (void)buf::Put(block);
    return out;
  }
  // Copies of the release function share this one holder, so calling several of them still returns
  // the block once.
  auto lent = std::make_shared<LentBlock>(block);
  out.data = std::span<const uint8_t>(block.data, n);
  out.release = [lent] { lent->Release(); };
  return out;
}

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

bool EnableGro(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

size_t GroSegment(const msghdr& m) {
  if (m.msg_controllen == 0) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    // The length check keeps the copy below from reading past a control message too short to hold
    // an int.
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    // Copied rather than cast, as CMSG_DATA gives no promise of alignment for an int.
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
  return 0;
}

namespace {

// One datagram's share of a lent super-datagram: the block goes back when
// the last share is released or dropped.
struct LentShare {
  explicit LentShare(std::shared_ptr<LentBlock> b) : block(std::move(b)) {}
  ~LentShare() { Release(); }
  void Release() {
    // Drops this share's reference; the one that drops the last runs ~LentBlock, which puts the
    // block back. The flag also keeps two threads that release the same share from resetting one
    // shared_ptr at once.
    if (!released.exchange(true, std::memory_order_acq_rel)) block.reset();
  }
  std::shared_ptr<LentBlock> block;
  std::atomic<bool> released{false};
};

}  // namespace

// Takes over the block on every path. With n = 3000 and segment = 1200 the loop appends views at
// 0, 1200 and 2400, of 1200, 1200 and 600 bytes.
void LendSegments(buf::Block block, size_t n, size_t segment, const AddrPtr& from, std::deque<PacketRead>& out) {
  if (segment == 0 || segment >= n) {
    if (n == 0) {
      (void)buf::Put(block);
      return;
    }
    out.push_back(LendBlock(block, n, from));
    return;
  }
  if (n > block.len) {
    (void)buf::Put(block);
    return;
  }
  // This local reference keeps the block out while the shares are made, and goes away on return.
  auto lent = std::make_shared<LentBlock>(block);
  for (size_t at = 0; at < n; at += segment) {
    PacketRead r;
    r.from = from;
    r.data = std::span<const uint8_t>(block.data + at, std::min(segment, n - at));
    auto share = std::make_shared<LentShare>(lent);
    r.release = [share] { share->Release(); };
    out.push_back(std::move(r));
  }
}

// Calls f once before any wait, which is what lets ReceiveInto use its first call to arm itself.
// The frame's own copy of the core keeps the socket's state alive if the RawConn goes away during
// a wait.
awaitable<Error> RawConn::Read(std::function<bool(int)> f) {
  auto core = core_;
  for (;;) {
    bool done = false;
    if (Error e = core->Try(Dir::Read, [&](int fd) { done = f(fd); })) co_return e;
    if (done) co_return Error();
    if (Error e = co_await core->WaitReady(Dir::Read)) co_return e;
  }
}

awaitable<Result<PacketRead>> ReadPooled(std::shared_ptr<RawConn> raw) {
  // Lives in the coroutine frame, so the callback's reference to it holds across the waits.
  PooledRead st;
  Error err = co_await raw->Read([&st](int fd) { return ReceiveInto(st, fd); });
  // err comes from the core or the wait, st.err from the receive itself.
  if (err || st.err) {
    if (st.block) (void)buf::Put(st.block);
    co_return err ? err : st.err;
  }
  co_return LendBlock(st.block, st.n, std::move(st.from));
}

// The socket must have been made on an io_context: the cast of its execution context is unchecked.
// Both endpoints are read before the socket moves into the core, and LocalAddr and RemoteAddr
// answer from these copies later.
UdpConn::UdpConn(ip::udp::socket socket)
    : context_(&static_cast<boost::asio::io_context&>(socket.get_executor().context())) {
  boost::system::error_code ec;
  if (auto ep = socket.local_endpoint(ec); !ec) {
    local_ = UdpAddrOf(ep);
    v6_ = ep.protocol() == ip::udp::v6();
  }
  // Fails on an unconnected socket, which leaves remote_ null; WriteTo and WriteBatch then insist
  // on a destination.
  if (auto ep = socket.remote_endpoint(ec); !ec) remote_ = UdpAddrOf(ep);
  core_ = std::make_shared<UdpSocketCore>(std::move(socket));
}

UdpConn::~UdpConn() { core_->Close(); }

std::shared_ptr<UdpConn> UdpConn::New(ip::udp::socket socket) {
  return std::make_shared<UdpConn>(std::move(socket));
}

Result<std::shared_ptr<UdpConn>> UdpConn::Listen(AddrPort local, boost::asio::io_context* ctx) {
  ip::udp::socket s(ctx ? *ctx : runtime::IoContext());
  auto ep = ToUdpEndpoint(local);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  // No address reuse is set before the bind, so a port that another socket holds gives an error.
  if (!ec) s.bind(ep, ec);
  if (ec) return wrapf(SysError(ec), "listen udp {}: {}", local.String(), SysError(ec));
  return New(std::move(s));
}

// The duplicate refers to the same open socket, so the bound address, the options and the
// datagrams already queued come along. Failures up to the assign return before this connection is
// touched, so the caller can go on using it; after success it is closed.
Result<std::shared_ptr<UdpConn>> UdpConn::MoveTo(boost::asio::io_context& io) {
  int fd = -1;
  int err = 0;
  if (Error e = core_->Control([&](ip::udp::socket& s) {
        // The lambda reports success even when fcntl fails; err carries that failure out to the
        // check below.
        fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 0);
        err = fd < 0 ? errno : 0;
        return Error();
      }))
    return Fail("move", e);
  if (fd < 0) return Fail("move", SysError(err));
  ip::udp::socket moved(io);
  boost::system::error_code ec;
  moved.assign(v6_ ? ip::udp::v6() : ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail("move", SysError(ec));
  }
  auto out = New(std::move(moved));
  // The option lives with the file, which the duplicate shares.
  out->gro_.store(gro_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Out of the old reactor before the close. Asio leaves a socket it opened
  // itself to the close to drop from epoll, which does not happen while the
  // duplicate keeps the file open: every datagram would then wake the old
  // context for whatever socket took over the registration's state.
  (void)core_->Control([](ip::udp::socket& s) {
    boost::system::error_code rec;
    int old = s.release(rec);
    // Closes just the old descriptor number; the socket lives on through the duplicate.
    if (!rec && old >= 0) ::close(old);
    return Error();
  });
  (void)Close();
  return out;
}

Error UdpConn::MoveWaitsTo(boost::asio::io_context& io) {
  if (Error e = core_->MoveTo(io)) return Fail("move", e);
  // Published after the core has moved, so a refused move leaves Context() at the old one. The
  // release store pairs with the acquire load in Context().
  context_.store(&io, std::memory_order_release);
  return Error();
}

Error UdpConn::SetGro(bool on) {
  const int v = on ? 1 : 0;
  Error e = core_->Control([v](ip::udp::socket& s) {
    return ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &v, sizeof v) == 0 ? Error() : SysError(errno);
  });
  if (e) return Fail("set", e);
  // Stored once the kernel has agreed, because ReadBatch goes by this flag when it decides whether
  // to ask for segment sizes.
  gro_.store(on, std::memory_order_relaxed);
  return Error();
}

Error UdpConn::SetReusePort(bool on) {
  int v = on ? 1 : 0;
  return core_->Control([v](ip::udp::socket& s) {
    return ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &v, sizeof v) == 0 ? Error() : SysError(errno);
  });
}

bool UdpConn::V6Only() const {
  int v = 0;
  socklen_t len = sizeof v;
  if (!v6_) return false;
  (void)core_->Control([&](ip::udp::socket& s) {
    ::getsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v, &len);
    return Error();
  });
  // v starts at 0, so a closed socket or a failed query reads as false.
  return v != 0;
}

Error UdpConn::Fail(const char* op, const Error& cause) const {
  return OpError(op, "udp", local_, remote_, cause);
}

awaitable<Result<std::pair<size_t, AddrPtr>>> UdpConn::ReadFrom(std::span<uint8_t> b) {
  auto core = core_;
  for (;;) {
    ssize_t n = -1;
    int err = 0;
    int flags = 0;
    sockaddr_storage ss{};
    socklen_t sslen = 0;
    if (Error e = core->Try(Dir::Read, [&](int fd) {
          iovec iov{b.data(), b.size()};
          msghdr mh{};
          mh.msg_name = &ss;
          mh.msg_namelen = sizeof ss;
          mh.msg_iov = &iov;
          mh.msg_iovlen = 1;
          n = ::recvmsg(fd, &mh, kTruncFlag);
          err = n < 0 ? errno : 0;
          flags = mh.msg_flags;
          sslen = mh.msg_namelen;
        }))
      co_return Fail("read", e);
    // Zero is a valid result: an empty datagram, not an end of stream.
    if (n >= 0) {
      auto got = static_cast<size_t>(n);
      // With MSG_TRUNC passed in, n is the datagram's real length: 1,500 bytes read into a
      // 1,200-byte buffer give got = 1500. Where kTruncFlag is 0, the flag the kernel returns
      // tells of the cut instead.
      if (got > b.size() || (flags & MSG_TRUNC)) co_return Fail("read", Truncated(got, b.size()));
      co_return std::pair<size_t, AddrPtr>(got, SenderOf(ss, sslen));
    }
    if (err == EINTR) continue;
    if (!WouldBlock(err)) co_return Fail("read", SysError(err));
    if (Error e = co_await core->WaitReady(Dir::Read)) co_return Fail("read", e);
  }
}

// Fills up to 64 slots and returns how many hold data, packed from slot 0. It suspends when
// nothing is queued, and returns 0 just for an empty span.
awaitable<Result<size_t>> UdpConn::ReadBatch(std::span<DatagramSlot> slots) {
  constexpr size_t kBatch = 64;
  const size_t want = std::min(slots.size(), kBatch);
  if (want == 0) co_return size_t(0);
  auto core = core_;
  const bool gro = gro_.load(std::memory_order_relaxed);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage names[kBatch];
  alignas(cmsghdr) char ctl[kBatch][CMSG_SPACE(sizeof(int))];
  for (;;) {
    int n = -1, err = 0;
    if (Error e = core->Try(Dir::Read, [&](int fd) {
          // Built anew on each attempt, since the kernel overwrites the name length, control
          // length and flags of the headers.
          for (size_t i = 0; i < want; ++i) {
            iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            if (gro) {
              msgs[i].msg_hdr.msg_control = ctl[i];
              msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
            }
          }
          n = ::recvmmsg(fd, msgs, unsigned(want), MSG_DONTWAIT, nullptr);
          err = n < 0 ? errno : 0;
        }))
      co_return Fail("read", e);
    if (n > 0) {
      // k is the next slot to fill and trails i once a truncated message is skipped. If message 1
      // of 3 did not fit, message 2 is moved down to slot 1 and the result is 2.
      size_t k = 0;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        const size_t segment = gro ? GroSegment(msgs[i].msg_hdr) : 0;
        auto ap = FromSockaddr(reinterpret_cast<const sockaddr*>(&names[i]), msgs[i].msg_hdr.msg_namelen);
        size_t len = std::min<size_t>(msgs[i].msg_len, slots[k].buf.size());
        if (k != size_t(i)) std::memmove(slots[k].buf.data(), slots[i].buf.data(), len);
        slots[k].n = len;
        slots[k].from = ap ? std::move(*ap) : AddrPort{};
        // One datagram needs no parting.
        slots[k].segment = segment < len ? segment : 0;
        ++k;
      }
      // When every message was truncated the loop receives again at once, as more may be queued;
      // returning 0 would look like an empty request.
      if (k > 0) co_return k;
      continue;
    }
    // The kernel clears a pending ICMP error as it reports it, so the next receive can go on.
    if (err == EINTR || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) continue;
    // A count of 0 sets no errno, so it is treated like would-block and waits.
    if (n != 0 && !WouldBlock(err)) co_return Fail("read", SysError(err));
    if (Error e = co_await core->WaitReady(Dir::Read)) co_return Fail("read", e);
  }
}

awaitable<Result<size_t>> UdpConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  auto core = core_;
  // sslen stays 0 for a null destination. sendto then gets no address and the kernel uses the
  // connected peer.
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  if (to) {
    auto ap = to->GetAddrPort();
    if (!ap || !ap->IsValid()) co_return Fail("write", errorf("address {}: not an IP address", to->String()));
    // A length of 0 means the address has no form this socket's family can send to.
    sslen = ToSockaddr(*ap, v6_, ss);
    if (sslen == 0) co_return Fail("write", errorf("address {}: not reachable from an IPv4 socket", to->String()));
  } else if (!remote_) {
    co_return Fail("write", errorf("no destination address"));
  }
  for (;;) {
    ssize_t n = -1;
    int err = 0;
    if (Error e = core->Try(Dir::Write, [&](int fd) {
          n = ::sendto(fd, b.data(), b.size(), MSG_NOSIGNAL,
                       sslen ? reinterpret_cast<const sockaddr*>(&ss) : nullptr, sslen);
          err = n < 0 ? errno : 0;
        }))
      co_return Fail("write", e);
    if (n >= 0) co_return static_cast<size_t>(n);
    if (err == EINTR) continue;
    if (!WouldBlock(err)) co_return Fail("write", SysError(err));
    if (Error e = co_await core->WaitReady(Dir::Write)) co_return Fail("write", e);
  }
}

namespace {
// Off after the first send the kernel refused to segment.
std::atomic<bool> gsoWorks{true};
constexpr size_t kMaxSegments = 64;
}  // namespace

// Sends in rounds, each building up to kBatch messages from the first unsent datagram. After a
// partial send, a wait or a refused GSO send, the next round regroups what is left, so no state
// has to be repaired.
awaitable<Result<size_t>> UdpConn::WriteBatch(const uint8_t* data, std::span<const size_t> lens, AddrPtr to) {
  auto core = core_;
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  if (to) {
    auto ap = to->GetAddrPort();
    if (!ap || !ap->IsValid()) co_return Fail("write", errorf("address {}: not an IP address", to->String()));
    sslen = ToSockaddr(*ap, v6_, ss);
    if (sslen == 0) co_return Fail("write", errorf("address {}: not reachable from an IPv4 socket", to->String()));
  } else if (!remote_) {
    co_return Fail("write", errorf("no destination address"));
  }
  constexpr size_t kBatch = 64;
  struct Group {
    size_t first, count, bytes, segment;
  };
  // done counts datagrams dealt with and offset their bytes in data, while sent counts bytes the
  // kernel took. They part when EMSGSIZE drops a group: done and offset advance, sent does not.
  size_t done = 0, sent = 0, offset = 0;
  while (done < lens.size()) {
    const bool gso = gsoWorks.load(std::memory_order_relaxed);
    // Up to kBatch messages; with GSO each carries a run of datagrams of
    // one size (the last may be shorter), at most 64 KiB.
    Group groups[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    alignas(cmsghdr) char ctl[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t ng = 0, i = done, off = offset;
    while (i < lens.size() && ng < kBatch) {
      // With GSO, lengths 1200, 1200, 700, 1200 make two groups: the first three datagrams (3,100
      // bytes, segment 1200), closed by the shorter one, then the last alone. Without GSO each
      // datagram is its own group.
      Group g{i, 1, lens[i], lens[i]};
      ++i;
      if (gso) {
        // A longer datagram cannot join, because the kernel cuts at one fixed size. The byte limit
        // can end a run before the count does: 54 datagrams of 1,200 bytes make 64,800, and one
        // more would pass 65,000.
        while (i < lens.size() && g.count < kMaxSegments && lens[i] <= g.segment && g.bytes + lens[i] <= 65000) {
          bool last = lens[i] < g.segment;
          g.bytes += lens[i];
          ++g.count;
          ++i;
          if (last) break;
        }
      }
      std::memset(&msgs[ng], 0, sizeof msgs[ng]);
      iov[ng] = {const_cast<uint8_t*>(data + off), g.bytes};
      msgs[ng].msg_hdr.msg_iov = &iov[ng];
      msgs[ng].msg_hdr.msg_iovlen = 1;
      if (sslen) {
        msgs[ng].msg_hdr.msg_name = &ss;
        msgs[ng].msg_hdr.msg_namelen = sslen;
      }
      // A lone datagram goes out without the control message, so it never depends on GSO support.
      if (g.count > 1) {
        msgs[ng].msg_hdr.msg_control = ctl[ng];
        msgs[ng].msg_hdr.msg_controllen = sizeof ctl[ng];
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs[ng].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = uint16_t(g.segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      off += g.bytes;
      groups[ng++] = g;
    }
    int n = -1, err = 0;
    if (Error e = core->Try(Dir::Write, [&](int fd) {
          n = ::sendmmsg(fd, msgs, unsigned(ng), MSG_NOSIGNAL);
          err = n < 0 ? errno : 0;
        }))
      co_return Fail("write", e);
    // sendmmsg reports an error only when its first message fails; after that it returns a short
    // count. The errors below therefore concern groups[0].
    if (n < 0) {
      if (err == EINTR) continue;
      // Blamed on GSO only if the failed message was segmented, as a plain send can fail with
      // EINVAL for other reasons. The retry reads gsoWorks again and builds single datagrams, so
      // this branch cannot repeat forever.
      if ((err == EIO || err == EINVAL || err == EOPNOTSUPP) && gso && groups[0].count > 1) {
        gsoWorks.store(false, std::memory_order_relaxed);
        continue;
      }
      if (err == EMSGSIZE) {
        // Larger than the path takes (a path-MTU probe): lost as on the
        // wire, the rest goes on.
        done += groups[0].count;
        offset += groups[0].bytes;
        continue;
      }
      if (!WouldBlock(err)) co_return Fail("write", SysError(err));
      if (Error e = co_await core->WaitReady(Dir::Write)) co_return Fail("write", e);
      continue;
    }
    // n may be below ng; the groups not taken are built again in the next round.
    for (int k = 0; k < n; ++k) {
      done += groups[k].count;
      offset += groups[k].bytes;
      sent += groups[k].bytes;
    }
  }
  co_return sent;
}

// ReadPooled returns bare errors, so the operation and the addresses are added here.
awaitable<Result<PacketRead>> UdpConn::WaitReadFrom() {
  auto raw = SyscallConn();
  if (!raw.ok()) co_return raw.error();
  auto r = co_await ReadPooled(std::move(*raw));
  if (!r.ok()) co_return Fail("read", r.error());
  co_return std::move(*r);
}

// The RawConn shares the core but does not keep the connection open: ~UdpConn closes the core,
// whoever else holds it.
Result<std::shared_ptr<RawConn>> UdpConn::SyscallConn() const {
  if (core_->Closed()) return Fail("raw-control", ErrClosed());
  return std::make_shared<RawConn>(core_);
}

Error UdpConn::Close() {
  if (Error e = core_->Close()) return Fail("close", e);
  return Error();
}

Error UdpConn::SetDeadline(TimePoint t) {
  if (Error e = core_->SetDeadline(Dir::Read, t)) return Fail("set", e);
  if (Error e = core_->SetDeadline(Dir::Write, t)) return Fail("set", e);
  return Error();
}

Error UdpConn::SetReadDeadline(TimePoint t) {
  Error e = core_->SetDeadline(Dir::Read, t);
  return e ? Fail("set", e) : Error();
}

Error UdpConn::SetWriteDeadline(TimePoint t) {
  Error e = core_->SetDeadline(Dir::Write, t);
  return e ? Fail("set", e) : Error();
}

namespace {
// Option picks the receive or the send buffer. The error comes back bare, and the callers wrap it.
template <class Option>
Error SetBufferSize(UdpSocketCore& core, int bytes) {
  return core.Control([bytes](ip::udp::socket& s) {
    boost::system::error_code ec;
    s.set_option(Option(bytes), ec);
    return ec ? SysError(ec) : Error();
  });
}
}  // namespace

Error UdpConn::SetReadBuffer(int bytes) {
  Error e = SetBufferSize<ip::udp::socket::receive_buffer_size>(*core_, bytes);
  return e ? Fail("set", e) : Error();
}

Error UdpConn::SetWriteBuffer(int bytes) {
  Error e = SetBufferSize<ip::udp::socket::send_buffer_size>(*core_, bytes);
  return e ? Fail("set", e) : Error();
}

std::pair<DatagramConnPtr, Executor> ServeOnLane(DatagramConnPtr conn) {
  // After a successful move the caller's conn is closed, so the returned connection must be used
  // in its place. A failed move falls through and serves the original.
  if (auto* plain = dynamic_cast<UdpConn*>(conn.get())) {
    if (auto moved = plain->MoveTo(runtime::NextLane()); moved.ok()) {
      Executor ex = asio::make_strand((*moved)->Context());
      return {DatagramConnPtr(*moved), std::move(ex)};
    }
  }
  return {std::move(conn), runtime::NewStrand()};
}

namespace {

// The group's program: each datagram to socket (random mod n) of the group,
// the sockets numbered in the order they joined it.
void spreadGroupByDatagram(int fd, unsigned n) {
  // Loads a random word, takes it modulo n and returns the remainder as the socket's index: with n
  // = 4, a random 10 picks socket 2.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

}  // namespace

// Gives one connection and executor per lane, lane 0 first, or a single pair when no group is
// made. The original socket becomes lane 0's, so siblings start at lane 1.
std::vector<std::pair<DatagramConnPtr, Executor>> ServeOnLanes(DatagramConnPtr conn, LaneSpread spread) {
  std::vector<std::pair<DatagramConnPtr, Executor>> out;
  auto* plain = dynamic_cast<UdpConn*>(conn.get());
  const unsigned lanes = runtime::LaneCount();
  auto local = plain ? plain->LocalAddr() : nullptr;
  auto ap = local ? local->GetAddrPort() : std::nullopt;
  // A group needs a plain UDP socket, at least two lanes and a known local address for the
  // siblings to bind.
  if (!plain || lanes < 2 || !ap) {
    out.push_back(ServeOnLane(std::move(conn)));
    return out;
  }
  // The bound socket opens the group only now: it bound alone, so a port
  // someone holds failed as usual.
  int one = 1;
  // Siblings copy this setting so that the whole group covers the same addresses.
  const bool v6only = plain->V6Only();
  Error set = plain->SetReusePort(true);
  std::vector<std::shared_ptr<UdpConn>> siblings;
  for (unsigned i = 1; !set && i < lanes; ++i) {
    ip::udp::socket s(runtime::LaneContext(i));
    // The address was read after the original bound, so a request for port 0 has become a real
    // port that siblings can share.
    auto ep = ToUdpEndpoint(*ap);
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    if (!ec) s.set_option(boost::asio::socket_base::reuse_address(true), ec);
    // Both this and the IPv6 setting have to be in place before bind: the kernel lets a socket
    // share the port only if it already has SO_REUSEPORT.
    if (!ec && ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = boost::system::error_code(errno, boost::system::system_category());
    if (!ec && ep.protocol() == ip::udp::v6()) s.set_option(ip::v6_only(v6only), ec);
    if (!ec) s.bind(ep, ec);
    if (ec) {
      // Reuses set as the group's verdict, which the check after the loop acts on.
      set = SysError(ec);
      break;
    }
    siblings.push_back(UdpConn::New(std::move(s)));
  }
  if (set) {
    // No group: the one socket alone, and none that joined it.
    for (auto& sibling : siblings) (void)sibling->Close();
    (void)plain->SetReusePort(false);
    out.push_back(ServeOnLane(std::move(conn)));
    return out;
  }
  // Runs once all siblings have bound, so the group holds exactly lanes sockets and any index the
  // program returns has one behind it.
  if (spread == LaneSpread::ByDatagram) spreadGroupByDatagram(plain->NativeHandle(), lanes);
  // The duplicate is the same socket to the kernel, so its place in the group survives the move.
  auto moved = plain->MoveTo(runtime::LaneContext(0));
  if (!moved.ok()) {
    // Siblings left open without a reader would swallow their part of the datagrams, so they are
    // closed and the original serves alone on the shared context.
    for (auto& sibling : siblings) (void)sibling->Close();
    out.push_back({std::move(conn), runtime::NewStrand()});
    return out;
  }
  out.push_back({DatagramConnPtr(*moved), asio::make_strand((*moved)->Context())});
  for (auto& sibling : siblings) {
    Executor ex = asio::make_strand(sibling->Context());
    out.push_back({DatagramConnPtr(sibling), std::move(ex)});
  }
  return out;
}

}  // namespace krav::net::socket
