// The congestion-controller slot of a QUIC connection: a controller of our
// own replaces ngtcp2's (through our patch of it, cmake/patches) and is fed
// the connection's sent, acknowledged and lost packets and its RTT
// statistics. After every call the connection reads the controller's
// window, pacing rate and send quantum; ngtcp2 keeps pacing by that rate
// and checking the window.
//
// Units: bytes as signed 64-bit counts, times as nanoseconds of the
// connection's monotonic clock (ngtcp2's timestamps), packet numbers as
// signed 64-bit. A controller belongs to one connection and is only called
// under that connection's lock: it needs no locks of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace krav::transport::quic {

// RTT statistics of a connection in nanoseconds, kept current by the
// connection for as long as the controller is installed. Each reads 0
// until the connection's first RTT sample (and again after persistent
// congestion made ngtcp2 forget them).
struct RttStats {
  int64_t latest = 0;
  int64_t smoothed = 0;
  int64_t min = 0;
  int64_t variance = 0;
};

struct AckedPacket {
  int64_t number = -1;
  int64_t bytes = 0;
  int64_t sentTime = 0;
};

struct LostPacket {
  int64_t number = -1;
  int64_t bytes = 0;
  int64_t sentTime = 0;
};

// One acknowledgement (or one run of the loss-detection timer, with no
// acknowledged packets): the packets it newly acknowledged in ascending
// order and those declared lost with it.
struct CongestionEvent {
  int64_t priorInFlight = 0;  // bytes in flight before it
  int64_t eventTime = 0;
  // The RTT statistics took a new sample from this acknowledgement.
  bool rttSample = false;
  std::span<const AckedPacket> acked;
  std::span<const LostPacket> lost;
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // Called once, before anything else: the connection's RTT statistics
  // (valid while the controller is installed) and its datagram size.
  virtual void SetRttStats(const RttStats* rtt) { (void)rtt; }
  virtual void SetMaxDatagramSize(int64_t bytes) { (void)bytes; }

  // An ack-eliciting packet was sent; bytesInFlight counts it already.
  virtual void OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes,
                            bool retransmittable) = 0;
  virtual void OnCongestionEvent(const CongestionEvent& event) = 0;
  // ngtcp2 starts its congestion state over (a new path).
  virtual void OnReset(int64_t now) { (void)now; }

  // Read after every call above.
  virtual int64_t CongestionWindow() const = 0;
  // Bytes per second; 0 lets ngtcp2 pace by window ÷ smoothed RTT.
  virtual uint64_t PacingRate() const { return 0; }
  // Bytes the connection sends in one burst before it waits for the
  // pacer; 0 keeps ngtcp2's 64 KiB.
  virtual int64_t SendQuantum() const { return 0; }
};
using CongestionControllerPtr = std::shared_ptr<CongestionController>;

// What a connection's congestion state looks like now (tests, statistics).
struct CongestionStats {
  int64_t window = 0;
  int64_t bytesInFlight = 0;
  RttStats rtt;
};

}  // namespace krav::transport::quic
