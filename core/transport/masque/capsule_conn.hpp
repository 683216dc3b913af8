// The packet channel of a CONNECT-IP request carried as DATAGRAM capsules
// on a byte stream (the HTTP/2 request and response bodies): the capsule
// value is the bare IP packet both ways. Other capsules are skipped whole;
// malformed or unforwardable packets are dropped with a debug line and never
// end the tunnel; a broken stream does, and then both directions report
// "use of closed network connection".
//
// One reader task and one writer task at a time (the adapter's two pumps).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace krav::transport::masque {

class CapsuleIpConn {
 public:
  explicit CapsuleIpConn(StreamConnPtr body) : body_(std::move(body)) {}

  // The next packet that passes the incoming checks.
  awaitable<Result<std::vector<uint8_t>>> ReadPacket();
  // Every whole packet that one read of the stream brought, at least one,
  // as views into the read buffer (valid until the next read).
  awaitable<Error> ReadPackets(std::vector<std::span<const uint8_t>>& out);
  // One packet, TTL or hop limit decremented in the capsule's own buffer
  // (the caller's bytes stay as they are); a packet that cannot be proxied
  // is dropped and the write succeeds.
  awaitable<Error> WritePacket(std::span<const uint8_t> packet);
  // The same for several packets as one write of the stream (one HTTP/2
  // flush and TLS record run for all of them instead of one each).
  awaitable<Error> WritePackets(std::span<const std::vector<uint8_t>> packets);
  // One packet framed as a DATAGRAM capsule (TTL or hop limit decremented,
  // an unforwardable one dropped) at the end of out, for a later WriteRaw.
  static void AppendCapsule(std::vector<uint8_t>& out, std::span<const uint8_t> packet);
  // Capsules framed before, as one write of the stream.
  awaitable<Error> WriteRaw(std::span<const uint8_t> capsules);
  // The first call marks the channel closed; every call closes the stream.
  Error Close();
  bool Closed() const { return closed_.load(); }

 private:
  // More bytes of the stream behind those not taken yet.
  awaitable<Error> fill();
  // The next datagram capsule's packet that passes the checks, in the
  // buffer (true), or false when a capsule's bytes are still to come.
  Result<bool> nextPacket(std::span<const uint8_t>& packet);

  StreamConnPtr body_;
  std::vector<uint8_t> in_;  // the stream's bytes [start_, end_) not taken yet
  size_t start_ = 0, end_ = 0;
  std::vector<uint8_t> out_;  // the capsules of one WritePackets (one writer at a time)
  std::atomic<bool> closed_{false};
};

}  // namespace krav::transport::masque
