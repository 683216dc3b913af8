// The read-deadline wrapper for packet connections whose protocol layers do
// not honour read deadlines.
//
// Both read forms (ReadFrom into the caller's bytes, WaitReadFrom with a lent
// buffer) share one result slot and one deadline. A background read always
// uses the upstream's WaitReadFrom, so a pending read holds no buffer of its
// own while it waits and a stored datagram can be given to either form: a
// datagram that arrives after the deadline waits for the next read, whatever
// form that read has.
#pragma once

#include "common/atomic/atomic.hpp"
#include "common/conn.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <atomic>
#include <memory>

namespace krav::net::deadline {

class NetPacketConn final : public DatagramConn {
 public:
  explicit NetPacketConn(DatagramConnPtr upstream);
  // A background read in flight can no longer be delivered: the upstream is
  // closed so that its task ends; a stored datagram is released.
  ~NetPacketConn() override;

  // A datagram longer than b is cut to b.size(), as sockets do.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  // The caller owns the lent data and calls its release once.
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  // Writes pass straight down, a batch as one.
  awaitable<Result<size_t>> WriteToBatch(std::span<const OutDatagram> batch) override {
    return PacketConn->WriteToBatch(batch);
  }

  Error Close() override;
  AddrPtr LocalAddr() const override;
  // The upstream's own deadlines; the wrapper's read deadline stays as it was.
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  DatagramConnPtr Upstream() const override { return PacketConn; }
  bool ReaderReplaceable() const;
  bool WriterReplaceable() const { return true; }
  // No further deadline layer is needed above this one.
  bool NeedAdditionalReadDeadline() const { return false; }

  struct State;

 private:
  // Exactly one of copy_into (ReadFrom) and lend (WaitReadFrom) is used.
  awaitable<Result<PacketRead>> read(std::span<uint8_t> copy_into, bool lend, size_t* copied);

  DatagramConnPtr PacketConn;
  std::shared_ptr<State> state_;
};

std::shared_ptr<NetPacketConn> NewNetPacketConn(DatagramConnPtr conn);
// Every DatagramConn offers WaitReadFrom, so this is NewNetPacketConn.
DatagramConnPtr NewEnhancePacketConn(DatagramConnPtr conn);

}  // namespace krav::net::deadline
