// A synthetic trace for the congestion senders: packets sent, acks and
// losses reported in the order the QUIC layer reports them (RTT sample and
// MaybeExitSlowStart, each loss, each ack ascending, then the batched
// event), over an injected clock. Tests, the fuzz target and the benchmark
// drive the senders through it.
#pragma once

#include "transport/quic/congestion/types.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace krav::testsupport {

namespace cc = krav::transport::quic::congestion;

class CongestionTrace {
 public:
  explicit CongestionTrace(cc::SendAlgorithm& sender, cc::Time start = 1000 * cc::kSecond)
      : sender_(sender), now_(start) {
    sender_.SetRTTStatsProvider(&rtt);
    sizes_.reserve(1 << 16);
  }

  cc::RttStats rtt;

  cc::Time Now() const { return now_; }
  void Advance(cc::Duration d) { now_ += d; }
  void SetRtt(cc::Duration latest, cc::Duration smoothed, cc::Duration min) { rtt = {latest, smoothed, min}; }
  cc::ByteCount InFlight() const { return inFlight_; }
  cc::PacketNumber NextPacket() const { return next_; }

  // Sends the next packet; its number.
  cc::PacketNumber Send(cc::ByteCount size = 1280, bool retransmittable = true) {
    cc::PacketNumber n = next_++;
    Remember(n, retransmittable ? size : 0);
    if (retransmittable) inFlight_ += size;
    sender_.OnPacketSent(now_, inFlight_, n, size, retransmittable);
    return n;
  }
  // A number the QUIC layer skips: never sent, never reported.
  void Skip() { next_++; }

  // One acknowledgement (acked ascending) with the losses it declares.
  void Ack(std::vector<cc::PacketNumber> acked, const std::vector<cc::PacketNumber>& lost = {},
           bool rttSample = true) {
    std::sort(acked.begin(), acked.end());
    cc::ByteCount prior = inFlight_;
    if (rttSample && !acked.empty()) sender_.MaybeExitSlowStart();
    ackedEntries_.clear();
    lostEntries_.clear();
    for (auto n : lost) {
      cc::ByteCount size = Take(n);
      if (size == 0) continue;
      sender_.OnCongestionEvent(n, size, prior);
      lostEntries_.push_back({n, size});
    }
    for (auto n : acked) {
      cc::ByteCount size = Take(n);
      if (size == 0) continue;
      sender_.OnPacketAcked(n, size, prior, now_);
      ackedEntries_.push_back({n, size, 0});
    }
    if (!ackedEntries_.empty() || !lostEntries_.empty())
      sender_.OnCongestionEventEx(prior, now_, ackedEntries_, lostEntries_);
  }

 private:
  void Remember(cc::PacketNumber n, cc::ByteCount size) {
    if (sizes_.empty()) first_ = n;
    while (cc::PacketNumber(sizes_.size()) <= n - first_) sizes_.push_back(0);
    sizes_[size_t(n - first_)] = size;
  }
  // The size of n while it is outstanding, 0 once reported or unknown.
  cc::ByteCount Take(cc::PacketNumber n) {
    if (sizes_.empty() || n < first_ || n - first_ >= cc::PacketNumber(sizes_.size())) return 0;
    cc::ByteCount size = sizes_[size_t(n - first_)];
    sizes_[size_t(n - first_)] = 0;
    inFlight_ -= size;
    return size;
  }

  cc::SendAlgorithm& sender_;
  cc::Time now_;
  cc::ByteCount inFlight_ = 0;
  cc::PacketNumber next_ = 1;
  cc::PacketNumber first_ = 0;
  std::vector<cc::ByteCount> sizes_;
  std::vector<cc::AckedPacketInfo> ackedEntries_;
  std::vector<cc::LostPacketInfo> lostEntries_;
};

}  // namespace krav::testsupport
