// What both TUIC versions share besides their bytes (address.hpp): the
// relay mode of UDP, reading a command off a stream, the server-handler
// contract, and quicStreamConn, one QUIC stream as a stream connection.
#pragma once

#include "transport/tuic/address.hpp"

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
