// TUIC clients of both versions: one QUIC connection at a time, dialled on
// first use, one bidirectional stream per proxied TCP connection and an
// association (datagrams or unidirectional streams) per UDP flow. A client
// counts what is open and drops its connection on network errors, when it
// is closed and idle, or when nothing holds it any more.
#pragma once

#include "transport/tuic/common.hpp"

#include "common/context.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace krav::transport::tuic {

const Error& ErrClientClosed();        // "tuic: client closed"
const Error& ErrTooManyOpenStreams();  // "tuic: too many open streams"

// How a client gets a new QUIC connection (the adapter's dial).
using DialFunc = std::function<awaitable<Result<quic::ConnPtr>>(ContextPtr)>;

class clientImpl;

// The handle the pool and every connection a client returned hold; the
// last one to let go finalises the client (its connection is closed).
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(std::shared_ptr<clientImpl> impl);
  ~Client();
  // A proxied TCP connection to the metadata's destination.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata);
  // A new UDP association.
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, const Metadata& metadata);
  int64_t OpenStreams() const;
  TimePoint LastVisited() const;
  void SetLastVisited(TimePoint t);
  // Closes the connection now when nothing is open, else once the last
  // stream or association has closed.
  void Close();

  // The connection in use, or none, and the counts still to be given back
  // (tests).
  quic::ConnPtr Current() const;
  int64_t PendingReleases() const;
  clientImpl& Impl() const { return *impl_; }

 private:
  std::shared_ptr<clientImpl> impl_;
};
using ClientPtr = std::shared_ptr<Client>;

namespace v5 {
struct ClientOption {
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  UdpRelayMode RelayMode = UdpRelayModeNative;
  // The largest payload sent as one datagram in native mode (larger ones
  // are fragmented).
  size_t MaxUdpRelayPacketSize = 1252;
  // At most MaxOpenStreams - 1 streams and associations are open at once.
  int64_t MaxOpenStreams = 90;
};
ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial);
}  // namespace v5

namespace v4 {
struct ClientOption {
  std::array<uint8_t, 32> Token{};
  UdpRelayMode RelayMode = UdpRelayModeNative;
  // The time allowed for the Response of a Connect; zero or less: none.
  std::chrono::milliseconds RequestTimeout{8000};
  // A limit, not a fragment size: version 4 never fragments.
  size_t MaxUdpRelayPacketSize = 1252;
  // Streams come back before their Response; its failure fails the first read.
  bool FastOpen = false;
  int64_t MaxOpenStreams = 90;
};
ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial);
}  // namespace v4

// A packet read off a server's unidirectional stream (client_wire.hpp
// has the rest of what a client makes of a server's bytes).
namespace clientwire {
awaitable<Result<std::pair<uint32_t, std::vector<uint8_t>>>> ReadUniPacket(StreamConn& s, bool v5);
}  // namespace clientwire

// The time the delayed release of a stream's count waits (5 s; tests
// shorten it).
void SetStreamReleaseDelayForTest(std::chrono::milliseconds d);

}  // namespace krav::transport::tuic
