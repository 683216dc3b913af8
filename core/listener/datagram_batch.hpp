// Batched datagram I/O for the UDP listeners (the UDP forward, the SOCKS5
// UDP port): their loops read many datagrams per system call into pooled
// blocks, and the replies to their clients leave many per system call.
#pragma once

#include "common/async.hpp"
#include "common/buf/allocator.hpp"
#include "common/conn.hpp"
#include "net/socket/udp_conn.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace krav::listener {

// Datagrams a listener's loop takes per read at most.
inline constexpr size_t kListenReadBatch = 32;

// The read side of a listening socket: one read takes up to
// kListenReadBatch datagrams (one recvmmsg on a plain UDP socket), each in
// a block of blockSize bytes from the pool (a larger datagram is passed
// over, as a single read of that size would drop it). Blocks are taken
// only for a receive that finds datagrams, so an idle socket holds none;
// those left empty go straight back, and a receive takes about as many as
// the last ones found (twice as many after a full batch), so a quiet flow
// does not churn a batch of blocks per datagram. Used by one loop.
class DatagramBatchReader {
 public:
  explicit DatagramBatchReader(size_t blockSize) : blockSize_(blockSize) {}
  ~DatagramBatchReader();
  DatagramBatchReader(const DatagramBatchReader&) = delete;
  DatagramBatchReader& operator=(const DatagramBatchReader&) = delete;

  // Waits for what has arrived: how many datagrams the read took, in order.
  awaitable<Result<size_t>> Read(const DatagramConnPtr& conn);
  // Datagram i of the last read.
  std::span<const uint8_t> Data(size_t i) const { return {blocks_[i].data, lens_[i]}; }
  // The block of datagram i, now the caller's (it goes back with buf::Put).
  buf::Block Take(size_t i);
  // The sender of datagram i, the same pointer as the last sender's while
  // the sender does not change (one flow's datagrams share it).
  AddrPtr Sender(size_t i);

 private:
  // One recvmmsg into fresh blocks: false when nothing was there.
  bool receive(int fd, size_t& got, Error& failed);
  void putBack();

  size_t blockSize_;
  DatagramConnPtr conn_;  // the socket raw_ reads
  std::shared_ptr<net::socket::RawConn> raw_;  // of a plain UDP socket
  std::array<buf::Block, kListenReadBatch> blocks_{};
  std::array<size_t, kListenReadBatch> lens_{};
  std::array<AddrPort, kListenReadBatch> from_{};
  size_t count_ = 0;
  size_t want_ = 4;  // slots the next receive offers
  AddrPtr lastSender_;
};

// Replies to the clients of one listening socket. Send copies a datagram
// into the pending batch; the batch leaves from the socket's executor once
// the caller's thread is free, one sendmmsg per run of datagrams to one
// client, in the order they were given: a flow that hands over several
// replies in a row (what its outbound socket read at once) makes one
// system call. Any thread may call Send.
class ReplyBatcher : public std::enable_shared_from_this<ReplyBatcher> {
 public:
  ReplyBatcher(DatagramConnPtr conn, Executor ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}

  // head then payload as one datagram to `to` (an IP address and port).
  // False when the batch is full (the socket has not taken what waits):
  // the datagram is dropped, as by a full socket buffer.
  bool Send(std::span<const uint8_t> head, std::span<const uint8_t> payload, AddrPtr to);

  // Pending at most, in datagrams and bytes.
  static constexpr size_t kMaxPending = 1024;
  static constexpr size_t kMaxPendingBytes = 4 << 20;

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    std::vector<size_t> lens;
    std::vector<AddrPtr> to;
    void Clear() {
      bytes.clear();
      lens.clear();
      to.clear();
    }
  };
  static awaitable<void> Flush(std::shared_ptr<ReplyBatcher> self);
  awaitable<void> sendAll(Pending& batch);

  DatagramConnPtr conn_;
  Executor ex_;
  std::mutex mu_;
  Pending pending_;   // under mu_
  bool flushing_ = false;  // under mu_: a flush task runs
  Pending sending_;   // the flush task's own
};
using ReplyBatcherPtr = std::shared_ptr<ReplyBatcher>;

}  // namespace krav::listener
