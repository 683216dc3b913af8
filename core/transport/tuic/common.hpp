// What both TUIC versions share: the relay mode of UDP, the address field,
// the decoding shape of their commands, the server-handler contract, and
// quicStreamConn, one QUIC stream as a stream connection.
//
// Commands are decoded from bytes by functions that tell how many bytes
// they need: a datagram is decoded in place, a stream is read in as many
// steps as the command's variable parts ask for (ReadCommand).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/metadata.hpp"
#include "common/packet.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "net/conn/buffered_conn.hpp"
#include "transport/quic/quic.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::tuic {

enum class UdpRelayMode : uint8_t {
  Quic = 0,    // each packet alone on a unidirectional stream ("quic")
  Native = 1,  // each packet (or fragment) as one QUIC datagram
};
inline constexpr UdpRelayMode UdpRelayModeQuic = UdpRelayMode::Quic;
inline constexpr UdpRelayMode UdpRelayModeNative = UdpRelayMode::Native;

// QUIC application codes of a TUIC close.
inline constexpr uint64_t kCodeForceClose = 0xfffffff0;
inline constexpr uint64_t kCodeAuthenticationFailed = 0xfffffff1;
inline constexpr uint64_t kCodeAuthenticationTimeout = 0xfffffff2;

inline constexpr uint8_t kAddrDomain = 0x00, kAddrIPv4 = 0x01, kAddrIPv6 = 0x02, kAddrNone = 0xff;

// The text form of a command type ("UnknowCommand: 0x6" for no command).
std::string CommandTypeText(uint8_t type);
// "error command type: %s" for a reader that met another command.
Error ErrCommandType(uint8_t type);

// TYPE, ADDR (a domain keeps its length byte first) and PORT. Version 5's
// type 0xff has neither address nor port; every other type has a port.
struct Address {
  uint8_t Type = kAddrDomain;
  uint16_t Len = 0;
  std::array<uint8_t, 256> Addr{};
  uint16_t Port = 0;
  bool HasPort = true;

  std::span<const uint8_t> Bytes() const { return {Addr.data(), Len}; }
  size_t WireLen() const { return 1 + Len + (HasPort ? 2 : 0); }
  void WriteTo(std::vector<uint8_t>& out) const;
  // "host:port", "1.2.3.4:80", "[::1]:53"; another length: an invalid address.
  std::string String() const;
  // The ADDR bytes as the IP and PORT; no zone.
  std::shared_ptr<const UdpAddr> UDPAddr() const;
  // SOCKS5 form: type 3, 1 or 4 (0 for any other), ADDR, port.
  std::vector<uint8_t> SocksAddr() const;

  static Address None();
};

// A host name gives a domain, else an IPv4 destination 4 bytes, else any
// other valid one 16; neither: the domain of no letters. A name longer
// than the length byte can say is refused.
Result<Address> NewAddress(const Metadata& m);
// IPv4-mapped addresses as IPv4; an invalid address: IPv6 with no bytes.
Address NewAddressAddrPort(const AddrPort& ap);
// From an IP and port, else the text as IP and port, else the text as a
// host and port.
Result<Address> NewAddressNetAddr(const AddrPtr& addr);

// Decoding: the bytes b start a command. Gives the count the command takes
// when b holds it all (out set), or a larger count when b must grow to that
// many bytes first; err for bytes that are not the command asked for.
using Decoder = std::function<size_t(std::span<const uint8_t> b, Error& err)>;
// An address at b (v5: type 0xff carries no port).
size_t DecodeAddress(std::span<const uint8_t> b, bool v5, Address& out);

// Runs decode over a whole datagram: the end of data is "EOF" when b is
// empty, else "unexpected EOF".
Status DecodeAll(std::span<const uint8_t> b, const Decoder& decode);
// Reads a command off a stream: head (already read, or read here when
// empty), then as many bytes as decode asks for. buf keeps the command's
// bytes (views of a packet's DATA point into it).
awaitable<Status> ReadCommand(StreamConn& s, std::span<const uint8_t> head, std::vector<uint8_t>& buf,
                              const Decoder& decode);

// Additions to the Metadata of what a server hands its owner (the inbound
// listener applies them).
using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;
// Sets InUser, as the inbound listeners' own addition of that name does.
Addition WithInUser(std::string user);

// The owner's handlers: a TCP stream to the SOCKS5-form destination, and a
// UDP packet with its destination.
using TcpHandler = std::function<awaitable<Error>(StreamConnPtr, std::vector<uint8_t>, Additions)>;
using UdpHandler = std::function<awaitable<Error>(std::vector<uint8_t>, UDPPacketPtr, Additions)>;

// One version's handler of one accepted QUIC connection.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  virtual awaitable<Error> HandleMessage(std::span<const uint8_t> datagram) = 0;
  // A bidirectional stream whose first byte has been peeked.
  virtual awaitable<Error> HandleStream(net::BufferedConnPtr conn) = 0;
  virtual void HandleTimeout() = 0;
  virtual awaitable<Error> HandleUniStream(net::BufferedConnPtr stream) = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// A bidirectional QUIC stream as a stream connection. Closing it never
// closes the QUIC connection.
class quicStreamConn final : public StreamConn {
 public:
  quicStreamConn(quic::StreamPtr stream, AddrPtr local, AddrPtr remote, std::function<void()> closeHook = nullptr);
  ~quicStreamConn() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Each buffer is queued on the stream whole, so writes never interleave
  // and a close never cuts into one.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Once: the write deadline first (a writer blocked by flow control
  // returns, and no write starts after it), then the receiving side
  // cancelled with code 0 and the FIN after what was written; the hook
  // last. Later calls give the first result.
  Error Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  void CancelRead(uint64_t code) { stream_->CancelRead(code); }
  void CancelWrite(uint64_t code) { stream_->CancelWrite(code); }
  int64_t StreamID() const { return stream_->ID(); }

 private:
  quic::StreamPtr stream_;
  AddrPtr local_, remote_;
  std::function<void()> closeHook_;
  std::once_flag closeOnce_;
  Error closeErr_;
};

}  // namespace krav::transport::tuic
