// The loopback detector of the DIRECT adapter.
//
// A connection the core makes directly can arrive back at one of its own
// listeners; that new client's source is exactly the local address of the
// connection just made, and routing it to DIRECT again would loop without
// end. The detector remembers both ends of its adapter's live connections
// and refuses a new stream whose source is one's local end and whose near
// end (the listener's address) is that connection's remote end; packet
// flows are refused by their source port alone.
#pragma once

#include "common/conn.hpp"
#include "common/error.hpp"
#include "common/metadata.hpp"

#include <memory>

namespace krav::component::loopback {

// "reject loopback connection": the cause of every refusal, so the tunnel's
// dial retry can stop at once.
const Error& ErrReject();

// A value handle; an absent detector (DISABLE_LOOPBACK_DETECTOR) lets
// everything pass and registers nothing. Copies share one detector.
class Detector {
 public:
  // An absent detector.
  Detector() = default;

  bool Absent() const noexcept { return state_ == nullptr; }

  // Registers the connection's two ends until the returned wrapper is
  // closed. A connection without usable addresses passes unchanged.
  ConnPtr NewConn(ConnPtr conn) const;
  // Registers the socket's local port likewise.
  PacketConnPtr NewPacketConn(PacketConnPtr conn) const;

  // Refuses a stream that is a registered connection seen from its other
  // end: source = its local end, and the inbound's local address (else the
  // destination) = its remote end.
  Error CheckConn(const Metadata& metadata) const;
  // Refuses a packet flow from an own (or loopback) address whose source
  // port is a registered local port; an interface-cache error is returned.
  Error CheckPacketConn(const Metadata& metadata) const;

 private:
  struct State;
  friend Detector NewDetector();
  explicit Detector(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// A new detector, or an absent one when DISABLE_LOOPBACK_DETECTOR (read
// once per process) is true.
Detector NewDetector();

}  // namespace krav::component::loopback
