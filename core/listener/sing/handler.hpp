// The bridge of the protocol servers and the TUN inbound: it turns a
// decoded stream or datagram with its source and destination into Metadata
// of the handler's inbound type (the handler's additions applied, then the
// connection's own, the authenticated user last) and hands it to the
// tunnel. Replies of a datagram go back through its writer, which is
// emptied when its flow ends.
//
// Reserved destination names ask for another kind of session on the same
// stream: the multiplexer's marker (a carrier served by transport/smux),
// the VMess multiplexing name, UDP over TCP in two versions; a packet
// connection to the packet-address name carries each datagram's address in
// its payload.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/tunnel.hpp"
#include "listener/config/mux.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::listener::sing {

using adapter::inbound::Additions;

struct ListenerConfig {
  TunnelPtr Tunnel;
  ::krav::Type Type = ::krav::Type::TUN;
  adapter::inbound::Additions Additions;
  // The servers give their engines their own time-out; kept for them.
  std::chrono::milliseconds UDPTimeout{0};
  config::MuxOption MuxOption;
};

// The reserved names, compared exactly.
inline constexpr std::string_view kUoTName = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTV2Name = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrName = "sp.packet-addr.v2fly.arpa";
// The VMess engine's multiplexing (Mux.Cool) destination.
inline constexpr std::string_view kVmessMuxName = "v1.mux.cool";
// Whether host is one of the four reserved stream names.
bool IsSpecialFqdn(std::string_view host);

// Source and destination of a stream or datagram as the engine decoded
// them, with what the engine attached to this one connection.
struct ConnMetadata {
  AddrPort Source;
  AddrPort Destination;
  // A destination given by name (Destination then holds only the port).
  std::string DestinationHost;
  // The server's additions for this connection ("Additions").
  adapter::inbound::Additions Additions;
  // The user the engine authenticated; lands in InUser after every other
  // addition.
  std::string User;
  // The listening socket a UDP server read the session from ("InAddr"):
  // the packets' inbound address instead of the connection's own.
  AddrPtr InAddr;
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
    // A destination given by name (destination then holds only the port).
    std::string host;
  };
  // The next datagram; ErrTimeout() once the read deadline passed,
  // ErrClosed() after Close.
  virtual awaitable<Result<Datagram>> ReadPacket() = 0;
  // TimePoint{} clears the deadline.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual Error Close() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  explicit ListenerHandler(ListenerConfig config);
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

  // A stream whose destination is a reserved name: a multiplexed carrier,
  // a VMess multiplexed session, UDP over TCP v1 or v2. "not special fqdn"
  // for any other name; "read UoT request: ..." for a bad v2 header.
  awaitable<Error> ParseSpecialFqdn(ContextPtr ctx, StreamConnPtr conn, ConnMetadata metadata);

  // For servers that decode their own protocol: target in SOCKS5 form, the
  // connection's extra additions. Until the tunnel is done with it; a
  // reserved name that fails closes the stream.
  awaitable<void> HandleSocket(std::span<const uint8_t> target, StreamConnPtr conn, Additions extra);

  const std::string& HandlerId() const { return handlerId_; }

 private:
  ListenerConfig config_;
  std::string handlerId_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// The slot of the VMess engine's multiplexing server (Mux.Cool): given the
// handler for the inner streams and packet flows, it serves one session.
// Empty (the default): the Mux.Cool server of listener/muxcool.
using VmessMuxServer =
    std::function<awaitable<Error>(std::shared_ptr<ListenerHandler>, ContextPtr, StreamConnPtr, ConnMetadata)>;
void SetVmessMuxServer(VmessMuxServer server);

// The engine's record of a Metadata: source, destination by name when it
// has one (an IP text gives the address), else by address.
ConnMetadata ConvertMetadata(const Metadata& m);

// Lets an engine open streams through the core's own tunnel (to `proxy`
// when it is not empty).
class Dialer {
 public:
  Dialer(TunnelPtr t, std::string proxy) : t_(std::move(t)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4", "tcp6"; any other network fails with "unsupported
  // network %s".
  Result<StreamConnPtr> DialContext(ContextPtr ctx, std::string_view network, std::string_view destination) const;
  // Always "unsupported ListenPacket".
  Result<DatagramConnPtr> ListenPacket(ContextPtr ctx, std::string_view network, std::string_view address) const;

 private:
  TunnelPtr t_;
  std::string proxy_;
};

// The handler, or the error of its set-up.
Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config);

// Time-outs, closed connections, a cancelled context, a passed deadline.
bool ShouldIgnorePacketError(const Error& err);

}  // namespace krav::listener::sing
