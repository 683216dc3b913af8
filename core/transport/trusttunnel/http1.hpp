// The HTTP/1.1 side of the server: the head of a CONNECT (or any) request
// read off the front of the bytes a client sent, and the HTTP/2 preface
// that tells the two apart.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace krav::transport::trusttunnel {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Heads larger than this are refused.
inline constexpr size_t kMaxHeadSize = 16384;

struct Http1Head {
  std::string method;
  std::string target;         // the CONNECT authority, or the request target
  std::string host;           // the Host header
  std::string authorization;  // Proxy-Authorization
  size_t size = 0;            // bytes the head took, its blank line included
};

// The head when b holds all of it; nullopt when more bytes must come; an
// error for bytes that are no HTTP/1.1 head or one above kMaxHeadSize.
Result<std::optional<Http1Head>> ParseHttp1Head(std::span<const uint8_t> b);

// For a CONNECT the target is the authority; for other methods the Host.
std::string AuthorityOf(const Http1Head& h);

}  // namespace krav::transport::trusttunnel
