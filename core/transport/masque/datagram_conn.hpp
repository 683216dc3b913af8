// The packet channel of a CONNECT-IP request over HTTP/3: HTTP datagrams
// (quarter stream id, context id 0) in QUIC DATAGRAM frames. Datagrams of
// other streams or contexts and malformed packets are dropped; a packet too
// large for a datagram is answered with an ICMP too-big packet for the
// caller's own stack instead of an error.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/result.hpp"
#include "transport/quic/quic.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace krav::transport::masque {

class DatagramIpConn {
 public:
  // streamId: the CONNECT-IP request's stream.
  DatagramIpConn(quic::ConnPtr conn, uint64_t streamId) : conn_(std::move(conn)), streamId_(streamId) {}

  awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx);
  // Every packet waiting, at least one, as views into the datagrams taken
  // (valid until the next call; one reader).
  awaitable<Error> ReadPackets(ContextPtr ctx, std::vector<std::span<const uint8_t>>& out);
  // The ICMP packet to deliver back into the stack, when there is one.
  Result<std::optional<std::vector<uint8_t>>> WritePacket(std::span<const uint8_t> packet);
  void Close() { closed_.store(true); }
  bool Closed() const { return closed_.load(); }

 private:
  quic::ConnPtr conn_;
  uint64_t streamId_;
  std::atomic<bool> closed_{false};
  std::vector<std::vector<uint8_t>> batch_;  // ReadPackets' datagrams
};

}  // namespace krav::transport::masque
