// The REALITY server's reading of a ClientHello, without I/O (the server
// and the fuzz build share it): the handshake message gathered from the
// first TLS records, then its random, session id, server name and the
// client's X25519 key share (or the X25519 half of X25519MLKEM768).
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::listener::reality {

// The bound on the records a ClientHello may take.
inline constexpr size_t kMaxHelloBytes = 65536;

// From the bytes read so far: need > 0 asks for that many bytes in all;
// else message holds the whole handshake message (header included) and
// used the record bytes it took. Errors: "not a TLS handshake record",
// "not a ClientHello", "ClientHello too long".
struct HelloGather {
  size_t need = 0;
  std::vector<uint8_t> message;
  size_t used = 0;
};
Result<HelloGather> GatherClientHello(std::span<const uint8_t> records);

struct ClientHello {
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> sessionID;
  std::string serverName;
  std::optional<std::array<uint8_t, 32>> x25519;  // the share the token is opened with
  uint16_t shareGroup = 0;                        // 29 or 4588
  size_t sessionIDOffset = 0;                     // in the message
};
// The message as GatherClientHello gives it. Errors: "malformed ClientHello".
Result<ClientHello> ParseClientHello(std::span<const uint8_t> message);

}  // namespace krav::listener::reality
