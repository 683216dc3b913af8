// The server's dispatch by first byte, apart from its tasks: which
// version's handler gets a stream or datagram, and what a datagram holds
// for it.
#pragma once

#include "transport/tuic/v4.hpp"
#include "transport/tuic/v5.hpp"

#include <optional>
#include <span>

namespace krav::transport::tuic {

// 4 or 5 for a version the server serves, 0 for anything else (ignored).
uint8_t RouteByFirstByte(std::span<const uint8_t> b, bool v4, bool v5);

// A datagram for its version's handler: version 5 hands on its packets and
// ignores every other command; version 4 takes packets only, anything else
// is an error of that datagram.
struct DatagramCommand {
  uint8_t version = 0;  // 0: ignored
  Error err;
  std::optional<v5::PacketCmd> v5;
  std::optional<v4::PacketCmd> v4;
};
DatagramCommand ReadDatagram(std::span<const uint8_t> b, bool v4, bool v5);

}  // namespace krav::transport::tuic
