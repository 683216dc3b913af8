// Loss-based sender: TCP Cubic with HyStart (one emulated connection), or
// NewReno congestion avoidance in Reno mode. One cut per window of packets.
#pragma once

#include "transport/quic/congestion/pacer.hpp"

#include <memory>

namespace krav::transport::quic::congestion {

// The cubic curve, in units of 1/1024 s against a 1280-byte reference
// datagram.
class Cubic {
 public:
  static constexpr float kBeta = 0.7f;
  static constexpr float kBetaLastMax = 0.85f;
  // Derived from kBeta, so a change to the cut moves it too: 3 × 0.3 / 1.7 is about 0.529.
  static constexpr float kAlpha = 3.0f * (1.0f - kBeta) / (1.0f + kBeta);
  static constexpr ByteCount kReferenceDatagram = 1280;
  // Truncated, not rounded: the quotient is about 2,095,105.998. The reference datagram is baked
  // in as a literal, so a change to kReferenceDatagram needs this number worked out again.
  static constexpr uint64_t kCubeFactor = 2'095'105;  // 2^40 / 410 / 1280

  // Assigning a fresh object also puts numConnections back to 1, so a different count has to be
  // set again afterwards.
  void Reset() { *this = Cubic{}; }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount w);
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount w, Duration delayMin, Time eventTime);
  // Clears the epoch alone, 0 being the unset Time; the last maximum and the other fields keep
  // their values.
  void OnApplicationLimited() { epoch = 0; }

  int numConnections = 1;
  Time epoch = 0;
  ByteCount lastMaxCongestionWindow = 0;
  ByteCount ackedBytesCount = 0;
  ByteCount estimatedTCPcongestionWindow = 0;
  ByteCount originPointCongestionWindow = 0;
  uint32_t timeToOriginPoint = 0;
  ByteCount lastTargetCongestionWindow = 0;
};

class HybridSlowStart {
 public:
  static constexpr uint32_t kSamplesPerRound = 8;
  // These thresholds count µs although a Duration elsewhere is in ns: 4000 here means 4 ms, which
  // is 4,000,000 as an ordinary Duration. Convert before comparing the two.
  static constexpr Duration kMinDelayThreshold = 4000;   // µs
  static constexpr Duration kMaxDelayThreshold = 16000;  // µs
  static constexpr ByteCount kLowWindow = 16;            // packets

  bool ShouldExitSlowStart(Duration latestRtt, Duration minRtt, ByteCount windowPackets);
  void OnPacketAcked(PacketNumber n) {
    // The comparison is strict, so the round outlasts the ack of its own end packet: with
    // endPacketNumber 20, acking 20 leaves started set and acking 21 clears it.
    if (endPacketNumber < n) started = false;
  }
  void OnPacketSent(PacketNumber n) { lastSentPacketNumber = n; }

  PacketNumber endPacketNumber = 0;
  PacketNumber lastSentPacketNumber = 0;
  bool started = false;
  Duration currentMinRTT = 0;
  uint32_t rttSampleCount = 0;
  bool hystartFound = false;
};

class CubicSender final : public SendAlgorithm {
 public:
  CubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
              ByteCount initialMaxCongestionWindow);

  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  // Asks for a whole datagram of budget, so a partly refilled bucket does not release a short
  // packet.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  // Tests only what is already in flight, so the packet then sent may overshoot the window: at
  // 12,799 of 12,800 bytes a full datagram still goes out.
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < congestionWindow_; }
  ByteCount GetCongestionWindow() override { return congestionWindow_; }
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber packetNumber, ByteCount ackedBytes, ByteCount priorInFlight,
                     Time eventTime) override;
  void OnCongestionEvent(PacketNumber packetNumber, ByteCount lostBytes, ByteCount priorInFlight) override;
  // Empty because this sender takes its losses and acks from the per-packet calls, which come
  // before this one.
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  int64_t PacerRate() const override { return pacer_.Rate(); }
  ByteCount PacerMaxBurst() const override { return pacer_.maxBurstSize(); }

  Bandwidth BandwidthEstimate() const;
  // The threshold starts at kMaxByteCount, so a new sender is in slow start; a window equal to the
  // threshold is already out of it.
  bool InSlowStart() const { return congestionWindow_ < slowStartThreshold_; }
  bool InRecovery() const {
    // If 50 was the largest packet sent at the cutback, acking 50 is still recovery and acking 51
    // ends it. Before any cutback the mark is -1, which every valid packet number exceeds, so the
    // result is false.
    return largestAckedPacketNumber_ != kInvalidPacketNumber && largestAckedPacketNumber_ <= largestSentAtLastCutback_;
  }
  ByteCount MinCongestionWindow() const { return 2 * maxDatagramSize_; }
  ByteCount MaxCongestionWindow() const { return 20000 * maxDatagramSize_; }
  ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  const Cubic& cubic() const { return cubic_; }
  const HybridSlowStart& hybridSlowStart() const { return hybridSlowStart_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  // Static because the pacer takes a plain function pointer and hands back the sender as an
  // untyped pointer.
  static int64_t AdjustedRate(const void* self);
  bool IsCwndLimited(ByteCount priorInFlight) const;
  void maybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime);

  HybridSlowStart hybridSlowStart_;
  // Borrowed, and null until SetRTTStatsProvider is called; the figures must outlive their use
  // here.
  const RttStats* rttStats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largestSentPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestAckedPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestSentAtLastCutback_ = kInvalidPacketNumber;
  ByteCount congestionWindow_;
  ByteCount slowStartThreshold_ = kMaxByteCount;
  uint64_t numAckedPackets_ = 0;
  ByteCount initialCongestionWindow_;
  ByteCount initialMaxCongestionWindow_;
  ByteCount maxDatagramSize_;
};

std::unique_ptr<CubicSender> newCubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                                            ByteCount initialMaxCongestionWindow);

// The first BBR's and Cubic's pacing rate from a bit/s estimate: 1.25 × in
// bytes/s (infinite gives 2,882,303,761,517,117,438).
inline int64_t AdjustedPacingRate(Bandwidth estimate) { return int64_t(((estimate >> 3) * 5) >> 2); }

}  // namespace krav::transport::quic::congestion
