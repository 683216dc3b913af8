// Our congestion senders (congestion/) on a QUIC connection: the
// connection's controller slot fed in the senders' call order, and the
// configured names that pick them.
#pragma once

#include "common/result.hpp"
#include "transport/quic/congestion.hpp"
#include "transport/quic/congestion/types.hpp"
#include "transport/quic/quic.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace krav::transport::quic {

// One sender in a connection's slot. Per acknowledgement: MaybeExitSlowStart
// after an RTT sample, OnCongestionEvent per lost packet, OnPacketAcked per
// acked packet (ascending), then OnCongestionEventEx with both lists; the
// connection then reads the window, the pacer's rate and its burst (as the
// send quantum, at most 64 KiB). A larger datagram size is passed on, a
// smaller one never (the senders only grow). ngtcp2 starting its
// congestion state over (a new path) starts a new sender.
class SenderController final : public CongestionController {
 public:
  using Factory = std::function<std::unique_ptr<congestion::SendAlgorithm>()>;
  // datagram: the size the factory's senders start with.
  SenderController(Factory make, int64_t datagram);

  void SetRttStats(const RttStats* rtt) override;
  void SetMaxDatagramSize(int64_t bytes) override;
  void OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes,
                    bool retransmittable) override;
  void OnCongestionEvent(const CongestionEvent& event) override;
  void OnReset(int64_t now) override;
  int64_t CongestionWindow() const override { return sender_->GetCongestionWindow(); }
  uint64_t PacingRate() const override;
  int64_t SendQuantum() const override;

  congestion::SendAlgorithm& Sender() const { return *sender_; }

 private:
  void syncRtt() {
    if (!rtt_) return;
    mine_.latestRtt = rtt_->latest;
    mine_.smoothedRtt = rtt_->smoothed;
    mine_.minRtt = rtt_->min;
  }

  Factory make_;
  std::unique_ptr<congestion::SendAlgorithm> sender_;
  int64_t startDatagram_;
  int64_t datagram_;
  const RttStats* rtt_ = nullptr;
  congestion::RttStats mine_;
  std::vector<congestion::AckedPacketInfo> acked_;
  std::vector<congestion::LostPacketInfo> lost_;
};

// The controller a name picks ("cubic", "new_reno", "bbr", "bbr_yuld_v1",
// "bbr_yuld_v2", exact case), for Config::NewController; empty for any
// other name (ngtcp2's own controller stays). initialPacketSize 0 is 1280.
std::function<CongestionControllerPtr()> CongestionControllerFactory(std::string_view name,
                                                                     int64_t initialWindowPackets,
                                                                     std::string_view bbrProfile,
                                                                     size_t initialPacketSize = 0);

// Installs the named controller on a connection (right after the dial or
// accept); another name leaves the connection's controller as it is.
void SetCongestionController(Conn& conn, std::string_view name, int64_t initialWindowPackets,
                             std::string_view bbrProfile, size_t initialPacketSize = 0);

// Hysteria's fixed rate (bytes per second); refused unless positive.
Result<CongestionControllerPtr> NewBrutalController(int64_t bytesPerSecond);

}  // namespace krav::transport::quic
