// XUDP: UDP datagrams in Mux.Cool frames of session 0 over one stream, each
// datagram with its own address, the first frame ("new") also with an
// 8-byte global ID by which the server keeps the flow's port across
// connections. Used under VMess (command mux) and VLESS (command 3).
//
// Frame layout as in the Mux.Cool description of the v2fly project with
// Xray's XUDP extension: metadata length (2), session ID (2), status (1:
// new, 2: keep, 3: end, 4: keep-alive), option (1; bit 1: data follows),
// for new and address-carrying keep frames the network (2 = UDP) and the
// address in port-then-address form, the global ID after a new frame's
// address; then, with data, its length (2) and the data.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace krav::transport::vmess {

inline constexpr uint8_t kFrameNew = 1;
inline constexpr uint8_t kFrameKeep = 2;
inline constexpr uint8_t kFrameEnd = 3;
inline constexpr uint8_t kFrameKeepAlive = 4;

// One frame with data. socksAddr: the datagram's address (SOCKS5 form);
// globalID only for a new frame. Empty when the address is unusable.
std::vector<uint8_t> EncodeXUDPFrame(uint8_t status, std::span<const uint8_t> socksAddr,
                                     const std::optional<std::array<uint8_t, 8>>& globalID,
                                     std::span<const uint8_t> payload);

struct XUDPMeta {
  uint8_t status = 0;
  bool hasData = false;
  std::vector<uint8_t> socksAddr;  // empty when the frame names none
  std::optional<std::array<uint8_t, 8>> globalID;
};
// The metadata of one frame (the bytes after its length). Errors: "invalid
// xudp frame".
Result<XUDPMeta> ParseXUDPMeta(std::span<const uint8_t> meta);

}  // namespace krav::transport::vmess
