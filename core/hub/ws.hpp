// The controller's WebSocket side: the server handshake, server messages,
// and a reader that drops what the client sends.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "hub/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krav::hub::route {

struct Call;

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
