// Hysteria version 1's bytes without any I/O: the hello on the control
// stream, the request and response at the head of every further stream,
// the UDP message of one QUIC datagram with its fragments, and the port
// list of port hopping. Numbers are big-endian.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::hysteria {

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr const char* kAlpn = "hysteria";

// QUIC close codes of the client.
inline constexpr uint64_t kCloseOk = 0;
inline constexpr uint64_t kCloseProtocolError = 1;
inline constexpr uint64_t kCloseAuthError = 2;

std::vector<uint8_t> EncodeClientHello(uint64_t sendBps, uint64_t recvBps, std::span<const uint8_t> auth);
// host empty and port 0 for a UDP association.
std::vector<uint8_t> EncodeClientRequest(bool udp, std::string_view host, uint16_t port);

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0, RecvBPS = 0;
  std::string Message;
};
struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};
// The server's halves (the test server writes them).
std::vector<uint8_t> EncodeServerHello(const ServerHello& h);
std::vector<uint8_t> EncodeServerResponse(const ServerResponse& r);

// What the server reads (the test server).
struct ClientHello {
  uint8_t Version = 0;
  uint64_t SendBPS = 0, RecvBPS = 0;
  std::string Auth;
};
struct ClientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
};

// Readers of what may still be arriving: the value and the bytes it took
// once b holds all of it, nullopt while it does not.
template <class T>
struct Parsed {
  T Value;
  size_t Used = 0;
};
std::optional<Parsed<ServerHello>> ParseServerHello(std::span<const uint8_t> b);
std::optional<Parsed<ServerResponse>> ParseServerResponse(std::span<const uint8_t> b);
std::optional<Parsed<ClientHello>> ParseClientHello(std::span<const uint8_t> b);
std::optional<Parsed<ClientRequest>> ParseClientRequest(std::span<const uint8_t> b);

// One UDP message. Data refers to the bytes it was unpacked from.
struct UdpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::span<const uint8_t> Data;

  size_t HeaderSize() const { return 14 + Host.size(); }
  size_t Size() const { return HeaderSize() + Data.size(); }
  void Pack(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Pack() const;
  // A datagram ending inside a field is "unexpected EOF"; a data length
  // other than the bytes left, "invalid data length".
  Error Unpack(std::span<const uint8_t> b);
};

// The message when its size is at most maxSize, else fragments of
// maxSize - HeaderSize() data bytes each, in order (their Data refers to
// m's).
std::vector<UdpMessage> FragUdpMessage(const UdpMessage& m, size_t maxSize);

// Puts fragments back together, one message at a time for all
// associations: a fragment of another message abandons the one in
// progress. Fed by one task; no lock.
class Defragger {
 public:
  // The whole message once m completes one (m itself when unfragmented);
  // the assembled message's Data refers to storage kept here until the
  // next Feed.
  std::optional<UdpMessage> Feed(const UdpMessage& m);

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<std::vector<uint8_t>>> frags_;
  size_t count_ = 0;
  std::vector<uint8_t> joined_;
};

// "443", "1000-1002,1001": the ports in the order written, ranges in
// ascending order, duplicates kept. "invalid port range", "invalid port".
Result<std::vector<uint16_t>> ParsePorts(std::string_view s);

}  // namespace krav::transport::hysteria
