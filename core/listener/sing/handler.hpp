// The shared handler of the packet-level inbounds: it turns a decoded
// stream or datagram with its source and destination into Metadata of the
// handler's inbound type (the handler's additions applied) and hands it to
// the tunnel. Replies of a datagram go back through its writer, which may
// be closed when its flow ends.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/tunnel.hpp"

#include <memory>
#include <span>
#include <vector>

namespace krav::listener::sing {

using adapter::inbound::Additions;

struct ListenerConfig {
  TunnelPtr Tunnel;
  ::krav::Type Type = ::krav::Type::TUN;
  adapter::inbound::Additions Additions;
};

// Source and destination of a stream or datagram as the engine decoded them.
struct ConnMetadata {
  AddrPort Source;
  AddrPort Destination;
};

// Sends a datagram to the client with a chosen source address.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) = 0;
  // The address the datagrams arrived at, when there is one.
  virtual AddrPtr LocalAddr() const { return nullptr; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// One UDP flow of a client as a connection: its datagrams with their
// destinations in, replies with their sources out (PacketWriter).
class PacketConn : public PacketWriter {
 public:
  struct Datagram {
    std::vector<uint8_t> payload;
    AddrPort destination;
  };
  // The next datagram; ErrTimeout() once the read deadline passed,
  // ErrClosed() after Close.
  virtual awaitable<Result<Datagram>> ReadPacket() = 0;
  // TimePoint{} clears the deadline.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual Error Close() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class ListenerHandler {
 public:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}
  virtual ~ListenerHandler() = default;

  const ListenerConfig& Config() const { return config_; }
  // Serves the stream through the tunnel until it is done.
  virtual awaitable<Error> NewConnection(ContextPtr ctx, StreamConnPtr conn, ConnMetadata metadata);
  // One datagram of a flow keyed by its source; never waits.
  virtual void NewPacket(ContextPtr ctx, AddrPort key, std::vector<uint8_t> payload, PacketWriterPtr writer,
                         ConnMetadata metadata);
  // Reads the flow datagram by datagram into the tunnel, replies going back
  // through the connection, until a read fails; the connection is closed
  // on return. Ignorable read errors (ShouldIgnorePacketError) give none.
  virtual awaitable<Error> NewPacketConnection(ContextPtr ctx, PacketConnPtr conn, ConnMetadata metadata);
  // Logs "%s listener get error: %+v".
  virtual void NewError(ContextPtr ctx, const Error& err);

 private:
  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// The handler, or the error of its set-up.
Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config);

// Time-outs, closed connections, a cancelled context, a passed deadline.
bool ShouldIgnorePacketError(const Error& err);

}  // namespace krav::listener::sing
