// BBR, second version: BBR v1's modes and gain cycle with the later
// refinements (aggregation allowance, loss exit from STARTUP, overshoot
// detection, drain to target, a sampler that avoids overestimates), chosen
// by a profile text.
#pragma once

#include "transport/quic/congestion/bbr_sampler.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace krav::transport::quic::congestion::v2 {

// The usual path is STARTUP, DRAIN, PROBE_BW. PROBE_RTT can interrupt any of them and returns to
// PROBE_BW or STARTUP, depending on whether full bandwidth was reached.
enum class bbrMode { STARTUP, DRAIN, PROBE_BW, PROBE_RTT };
// CONSERVATION sends about as much as is delivered; GROWTH, from the next round on, also adds
// acked bytes to the recovery window.
enum class bbrRecoveryState { NOT_IN_RECOVERY, CONSERVATION, GROWTH };

// Takes no locks, so calls on one sender must not overlap. It does not own the RTT statistics,
// which have to outlive it.
class bbrSender final : public SendAlgorithm {
 public:
  // The eight gains average 1, so a full cycle probes and drains without changing the mean rate.
  static constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
  // Counted in rounds, not time: the bandwidth filter is updated with roundTripCount_.
  static constexpr uint64_t kBandwidthWindow = 10;
  static constexpr uint64_t kMinLossEventsToExitStartup = 8;
  static constexpr double kStartupLossThreshold = 0.02;
  static constexpr Duration kMinRttExpiry = 10 * kSecond;
  static constexpr Duration kProbeRttTime = 200 * kMillisecond;
  static constexpr ByteCount kProbeRttInFlightExtra = 1452;
  static constexpr Duration kDefaultRtt = 100 * kMillisecond;
  // Bytes per second, applied after the conversion from bits.
  static constexpr int64_t kMinPacerRate = 65536;

  bbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
            ByteCount initialMaxCongestionWindow, std::string_view profile);

  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  // Asks for room for a full datagram, even if the next packet is smaller.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  // Tests only what is already in flight, so the last packet let out may go past the window.
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  // This and the two callbacks below do nothing, since OnCongestionEventEx handles acks and losses
  // as one batch.
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;
  int64_t PacerRate() const override { return bandwidthForPacer(); }
  ByteCount PacerMaxBurst() const override { return pacer_.maxBurstSize(); }

  void applyProfile(std::string_view profile);
  void rescalePacketSizedWindows(ByteCount maxDatagramSize);
  Bandwidth PacingRate() const;
  int64_t bandwidthForPacer() const;
  Duration getMinRtt() const;
  ByteCount getTargetCongestionWindow(double gain) const;
  void enterProbeBandwidthMode(Time now);
  void checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState);

  bbrMode mode() const { return mode_; }
  bbrRecoveryState recoveryState() const { return recoveryState_; }
  uint64_t roundTripCount() const { return roundTripCount_; }
  PacketNumber currentRoundTripEnd() const { return currentRoundTripEnd_; }
  int cycleCurrentOffset() const { return cycleCurrentOffset_; }
  const std::string& profile() const { return profile_; }
  double highGain() const { return highGain_; }
  double highCwndGain() const { return highCwndGain_; }
  double drainGain() const { return drainGain_; }
  double congestionWindowGainConstant() const { return congestionWindowGainConstant_; }
  uint64_t numStartupRtts() const { return numStartupRtts_; }
  bool drainToTarget() const { return drainToTarget_; }
  bool detectOvershooting() const { return detectOvershooting_; }
  uint8_t bytesLostMultiplier() const { return bytesLostMultiplierWhileDetectingOvershooting_; }
  bool enableAckAggregationDuringStartup() const { return enableAckAggregationDuringStartup_; }
  bool expireAckAggregationInStartup() const { return expireAckAggregationInStartup_; }
  bool isAtFullBandwidth() const { return isAtFullBandwidth_; }
  ByteCount congestionWindow() const { return congestionWindow_; }
  ByteCount initialCongestionWindow() const { return initialCongestionWindow_; }
  ByteCount minCongestionWindow() const { return minCongestionWindow_; }
  ByteCount maxCongestionWindow() const { return maxCongestionWindow_; }
  ByteCount recoveryWindow() const { return recoveryWindow_; }
  // The raw value, 0 until the first sample; getMinRtt() supplies fallbacks instead.
  Duration minRtt() const { return minRtt_; }
  uint64_t numLossEventsInRound() const { return numLossEventsInRound_; }
  const BandwidthFilter& maxBandwidth() const { return maxBandwidth_; }
  const bandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  static int64_t PacerSource(const void* self);
  bool InRecovery() const { return recoveryState_ != bbrRecoveryState::NOT_IN_RECOVERY; }
  void updateGainCyclePhase(Time now, ByteCount priorInFlight, bool hasLosses);
  void maybeExitStartupOrDrain(Time now);
  void maybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired);
  void calculatePacingRate(ByteCount bytesLost);
  void calculateCongestionWindow(ByteCount bytesAcked, ByteCount excessAcked);
  void calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);

  // May be null; getMinRtt and calculatePacingRate both test for that.
  const RttStats* rttStats_ = nullptr;
  // PacerSource reads members declared after this one, so they are not yet set while the pacer is
  // being constructed.
  Pacer pacer_;
  bbrMode mode_ = bbrMode::STARTUP;
  bandwidthSampler sampler_{kBandwidthWindow};
  uint64_t roundTripCount_ = 0;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  // While invalid, the first ack starts a round whatever its number.
  PacketNumber currentRoundTripEnd_ = kInvalidPacketNumber;
  uint64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  BandwidthFilter maxBandwidth_{kBandwidthWindow};
  Duration minRtt_ = 0;
  Time minRttTimestamp_ = 0;
  // calculateCongestionWindow keeps the first of these between the minimum and the maximum. All
  // four are in bytes and depend on the datagram size.
  ByteCount congestionWindow_, initialCongestionWindow_, maxCongestionWindow_, minCongestionWindow_;
  std::string profile_;
  double highGain_ = 0, highCwndGain_ = 0, drainGain_ = 0;
  // Bits per second. Zero means no rate has been computed yet, and PacingRate() then derives one
  // from the initial window.
  Bandwidth pacingRate_ = 0;
  double pacingGain_ = 1.0, congestionWindowGain_ = 1.0, congestionWindowGainConstant_ = 0;
  uint64_t numStartupRtts_ = 0;
  int cycleCurrentOffset_ = 0;
  Time lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  uint64_t roundsWithoutBandwidthGain_ = 0;
  // The mark to beat by a quarter. It moves only when beaten, so slow growth over several rounds
  // still adds up against it.
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  Time exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  // Keeps its last value when an event brings no valid send state.
  bool lastSampleIsAppLimited_ = false;
  // Stays set after the first sample that was not app-limited.
  bool hasNoAppLimitedSample_ = false;
  bbrRecoveryState recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
  PacketNumber endRecoveryAt_ = kInvalidPacketNumber;
  // Limits sending only during recovery. Zero is reserved for "just entered, not yet seeded".
  ByteCount recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false, expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false, detectOvershooting_ = false;
  // Adds up across rounds, unlike bytesLostInRound_, until the rate is cut.
  ByteCount bytesLostWhileDetectingOvershooting_ = 0;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  ByteCount cwndToCalculateMinPacingRate_;
  ByteCount maxDatagramSize_;
  // Taken from the caller on each send, and reduced by the acked and lost bytes on a congestion
  // event.
  ByteCount bytesInFlight_ = 0;
};

// The caller owns the result. An unknown profile is not an error and gives the standard values.
std::unique_ptr<bbrSender> newBbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                                        ByteCount initialMaxCongestionWindow, std::string_view profile);

}  // namespace krav::transport::quic::congestion::v2
