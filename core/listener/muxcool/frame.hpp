// Mux.Cool frames without I/O (the server and the fuzz build share them):
// a 2-byte metadata length; session id (2), status (1), option (1); for new
// frames and keep frames that name one, the network (1 TCP, 2 UDP) and the
// address in port-then-address form (XUDP's 8-byte global id may follow a
// new frame's); with the data option, a 2-byte length and the data.
#pragma once

#include "common/result.hpp"

#include <cstdint>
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

}  // namespace krav::listener::muxcool
