// SOCKS5 (RFC 1928, with the user-name/password sub-negotiation of RFC 1929)
// as a pure codec: handshakes over a stream, the address form and the UDP
// datagram. Nothing here dials, logs or keeps state between calls.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "component/auth/auth.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::socks5 {

// Address types.
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

// Every buffer an address is read into holds the largest one.
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

// Commands.
inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

// A target in the wire layout: type byte, address, big-endian port.
class Addr {
 public:
  Addr() = default;
  explicit Addr(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  bool empty() const noexcept { return bytes_.empty(); }
  std::span<const uint8_t> Bytes() const noexcept { return bytes_; }
  // "host:port", a host with a colon in brackets; "" for an empty address.
  std::string String() const;
  // The host alone (name, dotted IPv4 or IPv6 text) and the port.
  std::string Host() const;
  uint16_t Port() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

// The text form of an address held in a byte view.
std::string AddrString(std::span<const uint8_t> addr);

// A reply code as an error: "SOCKS error: <code>".
Error SocksError(uint8_t code);
// The reply code of an error made by SocksError; nullopt for other errors.
std::optional<uint8_t> SocksErrorCode(const Error& err);
// Code 7, command not supported; code 8, address type not supported.
const Error& ErrCommandNotSupported();
const Error& ErrAddressNotSupported();
// "auth failed", shared with the SOCKS4 handshake.
const Error& ErrAuth();

struct User {
  std::string Username;
  std::string Password;
};

struct ServerHandshakeResult {
  Addr target;
  uint8_t command = 0;
  std::string user;  // the user name given, also on an authentication failure
  Error err;
};

// The server side: greeting, optional authentication, request and reply.
// The reply to CONNECT and UDP ASSOCIATE carries the connection's local
// address and goes out before anything is dialed. With err set the result
// still carries what was read (the user name on "auth failed").
// Refusals are answered before the caller closes: method 0xFF when the
// client offers none we take, reply 1 for a request not of version 5, 7
// for an unknown command, 8 for an unknown address type, and for a CONNECT
// 2 to port 0 and 4 to a name that is empty or holds a NUL (or any byte no
// host name may hold). The error then is that reply's SocksError.
// beforeReply, when set, sees the accepted request just before the success
// reply goes out: a UDP ASSOCIATE registers its client there, so that the
// client's first datagram, sent as soon as it reads the reply, is expected.
using BeforeReply = std::function<void(const ServerHandshakeResult&)>;
awaitable<ServerHandshakeResult> ServerHandshake(StreamConn& conn,
                                                 component::auth::AuthenticatorPtr authenticator,
                                                 BeforeReply beforeReply = nullptr);

// The client side; gives the server's bound address.
awaitable<Result<Addr>> ClientHandshake(StreamConn& conn, const Addr& target, uint8_t command,
                                        const std::optional<User>& user);

// Reads an address into buf (at least MaxAddrLen bytes); gives the prefix
// that holds it.
awaitable<Result<std::span<uint8_t>>> ReadAddr(StreamConn& conn, std::span<uint8_t> buf);
// The same into a buffer of exactly the address's length.
awaitable<Result<Addr>> ReadAddr0(StreamConn& conn);
awaitable<Result<uint8_t>> ReadByte(StreamConn& conn);

// From "host:port"; nullopt for a text that does not split, a name of 256
// bytes or more, or a port that is not a 16-bit decimal number.
std::optional<Addr> ParseAddr(std::string_view hostport);
// From a socket address; text forms go through ParseAddr.
std::optional<Addr> ParseAddrToSocksAddr(const AddrPtr& addr);
// IPv4 gives type 1; anything else 16 bytes of type 4.
Addr AddrFromStdAddrPort(const AddrPort& ap);

// The core's own address object for a wire address.
SocksAddr ToSocksAddr(std::span<const uint8_t> addr, std::string network = "udp");

struct UDPPacket {
  std::span<const uint8_t> addr;     // views into the datagram
  std::span<const uint8_t> payload;
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

}  // namespace krav::transport::socks5
