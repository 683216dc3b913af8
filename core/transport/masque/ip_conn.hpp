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
  // One IP packet to the server; the ICMP packet the caller is to deliver
  // back into its own stack, when the packet did not fit.
  virtual awaitable<Result<std::optional<std::vector<uint8_t>>>> WritePacket(std::span<const uint8_t> packet) = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

struct Tunnel {
  // Closes the HTTP/3 connection or the HTTP/2 client connection.
  std::function<void()> Closer;
  IpConnPtr Conn;
};

// The reason phrase of an HTTP status ("204 No Content"), for the
// not-200 refusals.
std::string StatusText(int status);

}  // namespace krav::transport::masque
