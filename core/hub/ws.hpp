// The controller's WebSocket side: the server handshake, the framing of
// server messages, and a reader that drops what the client sends.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krav::hub::route {

struct Call;

// The header of one final, unmasked server frame of op and length n.
std::string wsFrameHeader(uint8_t op, uint64_t n);

// One client frame's head as far as it is in b: the bytes of the head
// (0: not complete yet), or an error for frames this server refuses
// (unmasked, reserved bits, oversized, fragmented control frames).
struct WsFrameHead {
  size_t headBytes = 0;
  uint8_t op = 0;
  bool fin = false;
  uint64_t length = 0;
};
// Data frames above this are refused (the streams expect nothing from the
// client at all).
inline constexpr uint64_t kWsClientFrameMax = 64 * 1024;
Result<WsFrameHead> ParseClientFrameHead(std::span<const uint8_t> b);

// The connection after the handshake, with the client's side drained.
struct WsConn {
  StreamConnPtr conn;
  ContextPtr done;  // ends when the client closes, goes away or misbehaves
};

// The handshake; on failure it has answered the client.
awaitable<Result<WsConn>> wsUpgrade(Call& c);
// Sends payload as one text frame.
awaitable<Status> wsWriteServerMessage(StreamConn& conn, std::string_view payload);

}  // namespace krav::hub::route
