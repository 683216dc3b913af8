// The carrier of the stream multiplexer: its preface (protocol, padding),
// the padded start, the request that opens each stream, the brutal rate
// exchange, the client that keeps a pool of carriers, and the server side
// the protocol servers hand a carrier to when its destination is the
// marker. The wire format is written down in README.md beside this file.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/result.hpp"
#include "transport/smux/session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace krav::transport::smux {

// The destination carriers are dialed to; servers of this scheme know it.
inline constexpr std::string_view kMarkerHost = "sp.mux.tarvix.invalid";
inline constexpr uint16_t kMarkerPort = 444;
bool IsMarker(std::string_view host, uint16_t port);

// "smux", "yamux", "h2mux"; "" is h2mux; anything else: "unknown protocol: x".
Result<Protocol> ParseProtocol(std::string_view name);

struct BrutalSettings {
  bool Enabled = false;
  uint64_t SendBps = 0;     // bytes per second we send at
  uint64_t ReceiveBps = 0;  // asked of the server
};

struct ClientSettings {
  Protocol Proto = Protocol::H2Mux;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  BrutalSettings Brutal;
};

// Opens a carrier to the marker destination (through the wrapped adapter).
using CarrierDialer = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx)>;

// Bound on opening one carrier.
inline constexpr auto kCarrierOpenTimeout = std::chrono::seconds(5);

class Client {
 public:
  virtual ~Client() = default;
  // A TCP stream to host:port through a carrier.
  virtual awaitable<Result<StreamConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port) = 0;
  // UDP datagrams of one association, each with its address.
  virtual awaitable<Result<DatagramConnPtr>> ListenUDP(ContextPtr ctx, std::string host, uint16_t port) = 0;
  // Closes every carrier and forgets them.
  virtual void Reset() = 0;
  // Live carriers, and streams on each (tests, statistics).
  virtual std::vector<size_t> Carriers() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

Result<ClientPtr> NewClient(ClientSettings settings, CarrierDialer dialer);

// What the server side does with each stream of a carrier.
struct ServerHandler {
  // Dials the destination of a TCP stream.
  std::function<awaitable<Result<StreamConnPtr>>(Metadata)> DialTCP;
  // A datagram socket for a UDP association (may be null: UDP refused).
  std::function<awaitable<Result<DatagramConnPtr>>(Metadata)> ListenUDP;
  // The most the server sends at when a client asks for brutal (0: as asked).
  uint64_t MaxSendBps = 0;
  // When set, a stream is answered with success at once and handed over
  // with its destination instead of being dialled and relayed here (the
  // protocol servers' bridge routes it through the tunnel).
  std::function<awaitable<void>(StreamConnPtr, Metadata)> ServeTCP;
  std::function<awaitable<void>(DatagramConnPtr, Metadata)> ServeUDP;
};

// Serves one carrier until it ends: reads its preface, accepts its streams
// and relays each to its destination.
awaitable<Status> ServeCarrier(StreamConnPtr carrier, ServerHandler handler);

// Caps the socket under c (found through its layers) to bps bytes per second
// of sending with SO_MAX_PACING_RATE; false when no socket was found or the
// kernel refused.
bool PaceSocket(const StreamConnPtr& c, uint64_t bps);

}  // namespace krav::transport::smux
