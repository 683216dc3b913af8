// The VLESS request as the server reads it, without I/O (the server's
// reader and the fuzz build share it): version 0, the 16-byte user id, the
// addons (protocol buffers: field 1 the flow, field 2 a seed), the command,
// and unless the command is 3 (a multiplexed session) port and address
// (1 IPv4, 2 a name, 3 IPv6).
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krav::listener::vless {

struct Request {
  std::array<uint8_t, 16> uuid{};
  std::string flow;
  uint8_t command = 0;
  std::vector<uint8_t> target;  // SOCKS5 form; empty for command 3
  size_t size = 0;              // bytes of the request
};

struct RequestParse {
  size_t need = 0;  // 0: complete; else the bytes needed in all so far
  Request request;
};

// Errors: "unknown version: %d" (before anything else is read), "invalid
// addons", "invalid address type: %d". Commands are not judged here.
Result<RequestParse> ParseRequest(std::span<const uint8_t> b);

// The addons message's flow. Errors: "invalid addons".
Result<std::string> DecodeAddonsFlow(std::span<const uint8_t> b);

}  // namespace krav::listener::vless
