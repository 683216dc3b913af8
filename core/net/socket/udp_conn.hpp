// A UDP socket as a datagram connection.
//
// Datagrams never get cut silently: ReadFrom fails when one does not fit the
// caller's bytes, and the pooled read grows its block to fit any datagram up
// to 65,535 bytes.
#pragma once

#include "common/buf/allocator.hpp"
#include "common/conn.hpp"
#include "net/socket/socket_core.hpp"

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace krav::net::socket {

inline constexpr size_t kMaxDatagram = 65535;

// The identity of "datagram truncated: N bytes into a M-byte buffer" errors
// (the datagram is consumed; its first M bytes are in the buffer).
const Error& ErrDatagramTruncated();  // "datagram truncated"

using UdpSocketCore = SocketCore<boost::asio::ip::udp::socket>;

// Access to the socket's handle for reads the connection does not offer.
class RawConn {
 public:
  explicit RawConn(std::shared_ptr<UdpSocketCore> core) : core_(std::move(core)) {}

  // Calls f(handle) until it answers true, waiting for readability after
  // every false. The read deadline and Close end the wait with their errors
  // (ErrTimeout(), ErrClosed() as causes). f runs under the socket's lock: it
  // must not block nor touch the connection.
  awaitable<Error> Read(std::function<bool(int)> f);
  // Out of the reactor until the next wait (SocketCore::Quiet): a reader
  // that holds off reading is not woken by every datagram meanwhile.
  Error Quiet() { return core_->Quiet(); }

 private:
  std::shared_ptr<UdpSocketCore> core_;
};

class UdpConn final : public DatagramConn {
 public:
  explicit UdpConn(boost::asio::ip::udp::socket socket);
  ~UdpConn() override;

  static std::shared_ptr<UdpConn> New(boost::asio::ip::udp::socket socket);
  // A socket bound to local on the process io_context, or on ctx (a lane:
  // a connection that runs all its tasks there never changes threads).
  static Result<std::shared_ptr<UdpConn>> Listen(AddrPort local, boost::asio::io_context* ctx = nullptr);
  // The executor of the io_context the socket waits on.
  boost::asio::any_io_executor Executor() const { return Context().get_executor(); }
  // The same socket served by io from now on (its descriptor duplicated
  // onto a socket of io; this one closed): for a loop that reads it on a
  // lane, whose waits then complete on that lane's thread.
  Result<std::shared_ptr<UdpConn>> MoveTo(boost::asio::io_context& io);
  // The same in place, for a connection whose tasks move to io's lane:
  // this socket's waits complete there from now on; a wait pending on the
  // old context ends as a wake-up and waits again on io. Nothing is lost.
  Error MoveWaitsTo(boost::asio::io_context& io);

  // One datagram; one that does not fit b fails with ErrDatagramTruncated().
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  // to needs an IP address and port; null sends on a connected socket.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  // Several datagrams in one system call: lens[i] bytes each, back to back
  // from data, all to the same peer. Runs of equal sizes go out as one
  // segmented send (UDP GSO) where the kernel takes it. Gives the bytes sent;
  // an error stops the batch where it happened.
  awaitable<Result<size_t>> WriteBatch(const uint8_t* data, std::span<const size_t> lens, AddrPtr to) override;
  // What has arrived, in one recvmmsg. Datagrams that do not fit their slot
  // are passed over, and so is an ICMP error for an earlier datagram
  // (refused, unreachable): the read waits on. With SetGro on, a slot may
  // hold a run of datagrams of one size (DatagramSlot::segment).
  awaitable<Result<size_t>> ReadBatch(std::span<DatagramSlot> slots) override;
  // The pooled zero-copy read (ReadPooled below).
  awaitable<Result<PacketRead>> WaitReadFrom() override;

  Error Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  // The peer of a connected socket, else null.
  AddrPtr RemoteAddr() const { return remote_; }

  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // SO_REUSEPORT, and the socket's IPV6_V6ONLY (false for IPv4).
  Error SetReusePort(bool on);
  bool V6Only() const;
  // UDP_GRO: the kernel hands over a run of datagrams from one sender (a
  // segmented send, on loopback too) as one, read with one slot of
  // ReadBatch instead of one each. Only ReadBatch says where they part: a
  // socket read any other way must keep it off. Fails where the kernel
  // does not take the option, and the socket then reads as before.
  Error SetGro(bool on);
  bool Gro() const { return gro_.load(std::memory_order_relaxed); }
  // SO_RCVBUF and SO_SNDBUF.
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  int NativeHandle() const { return core_->NativeHandle(); }
  // The io_context the socket's waits complete on.
  boost::asio::io_context& Context() const { return *context_.load(std::memory_order_acquire); }
  // Read waits begun so far (SocketCore::WaitsBegun), for tests.
  uint64_t ReadWaitsBegun() const { return core_->WaitsBegun(Dir::Read); }
  // Fails once the socket is closed.
  Result<std::shared_ptr<RawConn>> SyscallConn() const;

 private:
  Error Fail(const char* op, const Error& cause) const;

  std::shared_ptr<UdpSocketCore> core_;
  AddrPtr local_;
  AddrPtr remote_;
  bool v6_ = false;
  std::atomic<bool> gro_{false};
  std::atomic<boost::asio::io_context*> context_{nullptr};
};

// Lends n bytes of a block from the process allocator: release (or dropping
// every copy of it) puts the block back once. n = 0 puts it back at once and
// lends nothing.
PacketRead LendBlock(buf::Block block, size_t n, AddrPtr from);

// Asks the kernel to hand a socket's datagrams of one sender over joined
// (UDP_GRO): one receive then takes what its device's GRO coalesced. False
// where the kernel does not take it; the socket then reads as before.
bool EnableGro(int fd);

// The datagram size a received message's UDP_GRO control message gives,
// 0 when it has none (a datagram as sent).
size_t GroSegment(const msghdr& m);

// Lends a received super-datagram of n bytes, datagrams of segment bytes
// each (the last may be shorter), as one read per datagram, all from the
// one sender and viewing the one block: it goes back once every read is
// released or dropped. segment 0 (or >= n) lends it as one datagram, as
// LendBlock does. Appends to out; n = 0 appends nothing.
void LendSegments(buf::Block block, size_t n, size_t segment, const AddrPtr& from, std::deque<PacketRead>& out);

// One datagram in a block from the process allocator, taken only once the
// socket is readable: 16,384 bytes, or a 65,536-byte class block for a larger
// datagram. An empty datagram gives no data and no release, but its sender.
awaitable<Result<PacketRead>> ReadPooled(std::shared_ptr<RawConn> raw);

// For a datagram socket's read loop: a plain UDP socket moved to the next
// lane, with a strand there, so what the loop starts runs on that lane's
// thread; any other conn as it is, with a new strand of the shared context.
std::pair<DatagramConnPtr, Executor> ServeOnLane(DatagramConnPtr conn);
// The same on every lane: a plain UDP socket opens a SO_REUSEPORT group on
// its address, one more socket per lane joins it (each made on its lane,
// with a strand there), and the kernel spreads the datagrams over them by
// their source, so one client's datagrams keep to one socket and their
// order. A socket of another kind, or one whose group cannot be made (a
// sibling that fails to bind), is served on one lane as by ServeOnLane.
//
// ByDatagram spreads each datagram to a lane picked at random instead, for
// a service whose datagrams stand alone (one DNS query each): a few busy
// clients then load every lane, not the one their ports hash to. Where the
// kernel refuses the program, the group spreads by source.
enum class LaneSpread { BySource, ByDatagram };
std::vector<std::pair<DatagramConnPtr, Executor>> ServeOnLanes(DatagramConnPtr conn,
                                                               LaneSpread spread = LaneSpread::BySource);

}  // namespace krav::net::socket
