// DialQuic: a client QUIC connection through an outbound adapter's dialer,
// so its interface, routing mark, IP-version preference, name resolution,
// dual-stack racing and dialer-proxy chain apply to QUIC as they do to TCP.
// The dialer chooses the server address; for each address it tries, a
// net-dialer hook takes a socket from the adapter's packet dialer and dials
// QUIC over it. The connection owns that socket: closing it closes both.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/dialer/dialer.hpp"
#include "component/tls/config.hpp"
#include "transport/quic/quic.hpp"

#include <memory>
#include <string>

namespace krav::transport::quic {

// What DialQuic needs of an adapter's dialer: its ListenPacket.
using PacketDialer = ::krav::Dialer;
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

struct Dialed {
  DatagramConnPtr PacketConn;  // the socket under Conn, closed with it
  ConnPtr Conn;
};

// address: "host:port" (IPv6 literals in brackets). tls and cfg are used
// as given; early returns a resumed connection before its handshake
// completed (0-RTT), else after it. Errors of the dialer, the packet dialer
// and the handshake come back unchanged; a failed dial leaves no socket.
awaitable<Result<Dialed>> DialQuic(ContextPtr ctx, std::string address, component::dialer::Options options,
                                   PacketDialerPtr packetDialer, component::tls::ConfigPtr tls, Config cfg,
                                   bool early);

// The carrier of a fresh QUIC connection through the dialer's stream
// interface; nothing but DialQuic and the dialer holds one. Close closes the
// connection (application code 0) and then the socket.
class quicNetConn final : public StreamConn {
 public:
  quicNetConn(ConnPtr conn, DatagramConnPtr pc) : conn_(std::move(conn)), pc_(std::move(pc)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  const ConnPtr& Quic() const { return conn_; }
  const DatagramConnPtr& Packet() const { return pc_; }

 private:
  ConnPtr conn_;
  DatagramConnPtr pc_;
};

}  // namespace krav::transport::quic
