// What both transports of a CONNECT-IP tunnel hand the adapter: one packet
// channel (one reader and one writer at a time) and the closer of the
// connection under it. Once closed, or once its stream broke, reads and
// writes fail with "use of closed network connection".
#pragma once

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace krav::transport::masque {

class IpConn {
 public:
  virtual ~IpConn() = default;
  virtual Error Close() = 0;
  // The next IP packet from the server.
  virtual awaitable<Result<std::vector<uint8_t>>> ReadPacket() = 0;
  // Every packet from the server that waits now, at least one (waiting for
  // one), as views valid until the next call: no copy or buffer of each.
  // Errors as ReadPacket's.
  virtual awaitable<Error> ReadPackets(std::vector<std::span<const uint8_t>>& out) {
    out.clear();
    auto p = co_await ReadPacket();
    if (!p) co_return p.error();
    readStore_ = std::move(*p);
    out.emplace_back(readStore_);
    co_return Error{};
  }
  // One IP packet to the server; the ICMP packet the caller is to deliver
  // back into its own stack, when the packet did not fit.
  virtual awaitable<Result<std::optional<std::vector<uint8_t>>>> WritePacket(std::span<const uint8_t> packet) = 0;
  // Several packets at once, in order (an HTTP/2 tunnel writes them to its
  // stream as one piece). The ICMP answers are appended to icmp. A closed
  // channel stops at once; another failure drops that packet, the rest go
  // on, and the first such error is returned.
  virtual awaitable<Error> WritePackets(std::span<const std::vector<uint8_t>> packets,
                                        std::vector<std::vector<uint8_t>>& icmp) {
    Error first;
    for (const auto& p : packets) {
      auto r = co_await WritePacket(p);
      if (!r) {
        if (Closed()) co_return r.error();
        if (!first) first = r.error();
        continue;
      }
      if (*r && !(*r)->empty()) icmp.push_back(std::move(**r));
    }
    co_return first;
  }
  // Whether WriteNow serves: a write that never waits, callable on any
  // thread and under the stack device's lock (HTTP/3 datagrams), so the
  // stack's packets need no queue and no task's wake-up on their way out.
  virtual bool WritesNow() const { return false; }
  // One packet at once, as WritePacket; only where WritesNow.
  virtual Result<std::optional<std::vector<uint8_t>>> WriteNow(std::span<const uint8_t>) {
    return Error::New("connect-ip: no immediate writes on this channel");
  }
  // Whether QueueNow serves: a packet framed for the channel at once into
  // one buffer that WriteQueued sends as one piece (HTTP/2 capsules), from
  // any thread and under the stack device's lock: no copy of each packet
  // into a queue, no wake-up per packet.
  virtual bool QueuesNow() const { return false; }
  // True when the buffer was empty before (its writer is to be woken).
  virtual bool QueueNow(std::span<const uint8_t>) { return false; }
  // Sends what QueueNow framed, as one write; nothing when none waits.
  virtual awaitable<Error> WriteQueued() { co_return Error{}; }
  // Whether the channel is closed (its stream broke or Close ran).
  virtual bool Closed() const = 0;

 private:
  std::vector<uint8_t> readStore_;  // the default ReadPackets' packet
};
using IpConnPtr = std::shared_ptr<IpConn>;

struct Tunnel {
  // Closes the HTTP/3 connection or the HTTP/2 client connection.
  std::function<void()> Closer;
  IpConnPtr Conn;
  // Where the connection's reads complete (its socket's lane), when known:
  // the adapter's pumps run there and wake without a thread change.
  std::optional<Executor> Lane;
};

// The reason phrase of an HTTP status ("204 No Content"), for the
// not-200 refusals.
std::string StatusText(int status);

}  // namespace krav::transport::masque
