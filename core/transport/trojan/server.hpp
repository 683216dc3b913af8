// The server side of Trojan's framing, after the password key: the request
// (command, target, CR LF) and the UDP packets a client sends. Unlike the
// client's reader, a packet's target may be a name: clients send names and
// the tunnel resolves them.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/socks5/socks5.hpp"

#include <cstdint>
#include <vector>

namespace krav::transport::trojan {

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr uint8_t kCommandMux = 127;

struct ServerRequest {
  uint8_t command = 0;
  socks5::Addr target;
};

// Command and target; outside a multiplexed session the two separator
// bytes too (their value is not checked). A command other than 1, 3 and
// 127 fails with "unknown command" before anything more is read.
awaitable<Result<ServerRequest>> ReadServerRequest(StreamConn& c, bool inMux);

struct ServerPacket {
  socks5::Addr target;
  std::vector<uint8_t> payload;
};

// One packet: target, 2-byte length, CR LF, payload. Errors: "parse addr
// error: ..." for a target that does not read, "packet invalid" for a
// length over 8192, and the read's error.
awaitable<Result<ServerPacket>> ReadServerPacket(StreamConn& c);

}  // namespace krav::transport::trojan
