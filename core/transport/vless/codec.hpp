// The VLESS header bytes: the client's request (version 0, UUID, addons,
// command, destination) and the server's response (version 0, addons),
// built and parsed without I/O, so that the fuzz build and the server side
// share them.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::vless {

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

inline constexpr std::string_view kXRV = "xtls-rprx-vision";

// The addons message: field 1 the flow, field 2 the seed (never set here).
struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;
};
// Protocol-buffers encoding; an empty message encodes to nothing.
std::vector<uint8_t> EncodeAddons(const Addons& a);

struct Client {
  std::array<uint8_t, 16> uuid{};
  std::optional<Addons> addons;
};

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = kAtypDomainName;
  std::vector<uint8_t> Addr;  // 4 or 16 bytes, or a length byte and the name
  uint16_t Port = 0;
  bool Mux = false;
};

// The request header with the first payload appended.
std::vector<uint8_t> EncodeRequest(const Client& c, const DstAddr& dst, std::span<const uint8_t> payload);

// A request as the server reads it.
struct Request {
  std::array<uint8_t, 16> uuid{};
  std::vector<uint8_t> addons;  // encoded, unparsed
  uint8_t command = 0;
  DstAddr dst;
  size_t size = 0;  // bytes of the header
};
struct RequestParse {
  size_t need = 0;  // 0: complete; else the bytes the header needs in all
  Request request;
};
// Errors: "invalid request version", "invalid request command", "invalid
// address type".
Result<RequestParse> ParseRequest(std::span<const uint8_t> b);

// The response's head: need 0 and the addons length when both bytes are
// there. Errors: "unexpected response version".
struct ResponseParse {
  size_t need = 0;
  size_t addons = 0;
};
Result<ResponseParse> ParseResponse(std::span<const uint8_t> b);

// "unexpected response version"
const Error& ErrResponseVersion();

}  // namespace krav::transport::vless
