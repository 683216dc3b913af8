// The Mux.Cool server of the VMess engine: one client stream carries many
// sub-connections, each a run of frames under a 2-byte session id (new,
// keep, end, keep-alive). TCP sub-connections become streams of the bridge,
// UDP ones packet flows whose datagrams carry their addresses in the
// frames; session 0 with a UDP "new" frame is XUDP (transport/vmess
// xudp_frame.hpp), served the same way. Reached through the bridge's
// "v1.mux.cool" name (VMess) and VLESS command 3.
//
// Frames of all sub-connections are read by one loop: a sub-stream whose
// reader stalls holds the others back (there is no per-stream window in
// the protocol).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "listener/sing/handler.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace krav::listener::muxcool {

inline constexpr uint8_t kStatusNew = 1;
inline constexpr uint8_t kStatusKeep = 2;
inline constexpr uint8_t kStatusEnd = 3;
inline constexpr uint8_t kStatusKeepAlive = 4;
inline constexpr uint8_t kOptionData = 1;
inline constexpr uint8_t kOptionError = 2;
inline constexpr uint8_t kNetworkTCP = 1;
inline constexpr uint8_t kNetworkUDP = 2;

// One frame's metadata (the bytes after its 2-byte length).
struct FrameMeta {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  uint8_t network = 0;           // new frames, and keep frames naming an address
  std::vector<uint8_t> target;   // SOCKS5 form; empty when the frame names none
  bool hasGlobalID = false;      // XUDP's 8-byte id after a new frame's address
};
// Errors: "invalid mux frame" (short, an unknown network or address type).
Result<FrameMeta> ParseFrameMeta(std::span<const uint8_t> meta);

// One whole frame: metadata, and with data its 2-byte length and the data.
// target (SOCKS5 form) is written for new frames and for UDP keep frames;
// empty when the address cannot be written.
std::vector<uint8_t> EncodeFrame(uint16_t session, uint8_t status, uint8_t option, uint8_t network,
                                 std::span<const uint8_t> target, std::span<const uint8_t> data);

// Serves one multiplexed client stream until it ends; sub-connections go
// to handler with metadata's source, additions and user. Closes conn.
awaitable<Error> Serve(std::shared_ptr<sing::ListenerHandler> handler, ContextPtr ctx, StreamConnPtr conn,
                       sing::ConnMetadata metadata);

}  // namespace krav::listener::muxcool
