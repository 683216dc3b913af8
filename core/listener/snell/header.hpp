// The request header of a Snell stream (after the key's stream layer):
// version 1, the command, then a client id for every command but ping,
// and host and port for the connect commands. Plain code: the fuzz tree
// drives it.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace krav::listener::snell {

// A request header as read off the stream.
struct RequestHeader {
  uint8_t command = 0;
  std::string clientID;
  std::string host;  // connect commands
  uint16_t port = 0;
};

// How far the bytes so far go: a whole header of `used` bytes, or the
// number of bytes needed before parsing can go on.
struct HeaderParse {
  std::optional<RequestHeader> header;
  size_t used = 0;
  size_t need = 0;
};
// Errors: "snell invalid protocol version: %d", "snell connect host is
// empty", "snell unknown command: %d". A header longer than b asks for
// more (need > b.size()).
Result<HeaderParse> ParseRequestHeader(std::span<const uint8_t> b);

}  // namespace krav::listener::snell
