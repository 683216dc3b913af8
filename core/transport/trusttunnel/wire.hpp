// TrustTunnel's bytes: the 16-byte address form, the Basic credentials of
// every CONNECT, and the fixed heads of the UDP frames of a "_udp2" tunnel.
// Plain functions over bytes; the body readers and writers are in packet.hpp.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace krav::transport::trusttunnel {

// Authorities of the tunnels that are not a TCP destination.
inline constexpr std::string_view kUdpAuthority = "_udp2";
inline constexpr std::string_view kIcmpAuthority = "_icmp";
inline constexpr std::string_view kCheckAuthority = "_check";

// The QUIC receive windows of HTTP/3 tunnels, which are bulk streams: a
// client's start, and how far both ends grow them as reads keep up (those
// of XHTTP's HTTP/3; 32 and 48 MiB downloaded no faster on loopback).
inline constexpr uint64_t kQuicStreamWindow = 6 << 20;
inline constexpr uint64_t kQuicConnWindow = 15 << 20;
inline constexpr uint64_t kQuicMaxStreamWindow = 16 << 20;
inline constexpr uint64_t kQuicMaxConnWindow = 24 << 20;

// The User-Agent of a TCP tunnel: "windows Pardex/<version>".
std::string TcpUserAgent();
inline constexpr std::string_view kUdpUserAgent = "windows _udp2";
inline constexpr std::string_view kCheckUserAgent = "windows";

// Fixed heads: the client's frame is 41 bytes plus the application name
// (the core's name, at most 255 bytes), the server's 40 bytes.
inline constexpr size_t kClientFixedHead = 41;
inline constexpr size_t kServerHead = 40;
inline constexpr size_t kMaxClientHead = kClientFixedHead + 255;
// The application name a client frame carries, cut to 255 bytes.
std::string_view AppName();
// 41 + N for our own application name.
size_t ClientHeadSize();

// An IPv4 address as 12 zero bytes and its 4 bytes; an IPv6 one (mapped
// ones too) as its 16 bytes.
std::array<uint8_t, 16> buildPaddingIP(const IpAddr& ip);
// IPv4 when the first 12 bytes are zero and the last 4 are not 0.0.0.1,
// else IPv6: so 16 zeros read 0.0.0.0 and "::1" stays IPv6.
IpAddr parse16BytesIP(std::span<const uint8_t, 16> b);

struct BasicAuth {
  std::string user;
  std::string password;
  bool ok = false;  // whether the value carried credentials at all
};
// "Basic " in any case, then standard padded Base64 of "user:password",
// split at the first ":".
BasicAuth parseBasicAuth(std::string_view value);
// "Basic " and the Base64 of "user:password" ("Basic Og==" for two empties).
std::string BasicAuthValue(std::string_view user, std::string_view password);

// The server's user table. Passwords are compared in constant time, so the
// time an answer takes tells nothing about how much of a password matched.
using Users = std::unordered_map<std::string, std::string>;
bool CheckUser(const Users& users, const BasicAuth& auth);

// "invalid udp length: <L>"
Error ErrInvalidUdpLength(uint64_t length);
// "only support IP"
const Error& ErrOnlySupportIP();

// What a fixed head says of the frame that follows.
struct FrameHead {
  AddrPort addr;        // server frame: the source; client frame: the destination
  size_t nameLen = 0;   // client frame: the application name still to skip
  size_t payload = 0;   // payload bytes after the head (and the name)
};
// The 40 bytes of a server-to-client head.
Result<FrameHead> ParseServerHead(std::span<const uint8_t, kServerHead> b);
// The 41 fixed bytes of a client-to-server head (the name follows them).
Result<FrameHead> ParseClientHead(std::span<const uint8_t, kClientFixedHead> b);

// Writes a head for payload bytes into out, which holds exactly the head
// (ClientHeadSize() or kServerHead bytes). The address must be an IP.
Status PutClientHead(std::span<uint8_t> out, const AddrPort& dst, size_t payload);
Status PutServerHead(std::span<uint8_t> out, const AddrPort& src, size_t payload);

// One whole frame read off the front of bytes, for callers that hold them
// already (the fuzz targets, tests). need > 0 when more bytes must come.
struct DecodedFrame {
  AddrPort addr;
  std::span<const uint8_t> payload;
  size_t size = 0;  // bytes the frame took
  size_t need = 0;
};
Result<DecodedFrame> DecodeServerFrame(std::span<const uint8_t> b);
Result<DecodedFrame> DecodeClientFrame(std::span<const uint8_t> b);

}  // namespace krav::transport::trusttunnel
