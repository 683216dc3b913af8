// BBR, first version: STARTUP, DRAIN, PROBE_BW (eight gain phases) and
// PROBE_RTT, with packet-conservation recovery. Its own estimate, which
// paces it and sizes its target window, is window ÷ smoothed RTT; the
// windowed max of delivery-rate samples only measures ack aggregation.
#pragma once

#include "transport/quic/congestion/packet_queue.hpp"
#include "transport/quic/congestion/pacer.hpp"

#include <memory>

namespace krav::transport::quic::congestion::v1 {

// STARTUP leads to DRAIN once bandwidth stops growing, and DRAIN to PROBE_BW once the bytes in
// flight fit the target. PROBE_RTT can interrupt any of them and returns to PROBE_BW, or to
// STARTUP if full bandwidth was never reached.
enum class bbrMode { STARTUP, DRAIN, PROBE_BW, PROBE_RTT };
// CONSERVATION does not credit acknowledged bytes to the recovery window; GROWTH does.
enum class bbrRecoveryState { NOT_IN_RECOVERY, CONSERVATION, GROWTH };

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0;
};

// One sent packet with the interval starts that held when it left. The sender's later acks
// overwrite the sampler's own copies, so the rates can only be computed from these.
struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = kInvalidPacketNumber;
  Time sendTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

// The defaults make an empty sample harmless to the caller: an infinite RTT loses every minimum
// and a bandwidth of 0 raises no maximum.
struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteRtt;
  SendTimeState stateAtSend;
};

// Records live in a ring indexed by packet number: the packet numbers only
// go up, so this is the map by number without an allocation per packet.
class BandwidthSampler {
 public:
  void OnPacketSent(Time sentTime, PacketNumber n, ByteCount bytes, ByteCount bytesInFlight, bool retransmittable);
  BandwidthSample OnPacketAcked(Time ackTime, PacketNumber n);
  void OnCongestionEvent(PacketNumber n);
  // Repeated calls push the end of the phase forward. PROBE_RTT calls this on each event, so the
  // phase ends only with an ack of a packet sent after the last such call.
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSendPacket;
  }

  ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
  // Also moves for packets that are not retransmittable, which get no record.
  PacketNumber lastSendPacket = 0;
  bool isAppLimited = false;
  PacketNumber endOfAppLimitedPhase = 0;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStats;
};

using RoundFilter = WindowedFilter<int64_t, int64_t, MaxFilterV1>;

class bbrSender final : public SendAlgorithm {
 public:
  static constexpr double kHighGain = 2.77;
  static constexpr double kDrainGain = 1.0 / 2.77;
  static constexpr double kCongestionWindowGainConst = 2.0;
  // The phases average 1: 1.25 and 0.75 cancel out and the other six are neutral. A phase normally
  // lasts one minimum RTT.
  static constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
  // Counted in rounds, not time: the filters are updated with roundTripCount_.
  static constexpr int64_t kBandwidthWindow = 10;
  static constexpr int64_t kNumStartupRtts = 3;
  static constexpr Duration kMinRttExpiry = 10 * kSecond;
  static constexpr Duration kProbeRttTime = 200 * kMillisecond;
  // Stands in for the minimum RTT until one has been measured.
  static constexpr Duration kDefaultRtt = 100 * kMillisecond;

  bbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow, ByteCount initialMaxCongestionWindow);

  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  // Looks like a plain query but also stores bytesInFlight, which the event handlers read later.
  // CanSend does the same.
  Time TimeUntilSend(ByteCount bytesInFlight) override {
    bytesInFlight_ = bytesInFlight;
    return pacer_.TimeUntilSend();
  }
  // A full datagram must fit in the budget, even if the next packet would be smaller.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  // Strictly less, so a sender exactly at its window waits.
  bool CanSend(ByteCount bytesInFlight) override {
    bytesInFlight_ = bytesInFlight;
    return bytesInFlight < GetCongestionWindow();
  }
  ByteCount GetCongestionWindow() override { return Window(); }
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  void MaybeExitSlowStart() override {}
  // The per-packet callbacks do nothing because OnCongestionEventEx handles a whole
  // acknowledgement at once; work added here would split one event into several.
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;
  int64_t PacerRate() const override { return pacer_.Rate(); }
  ByteCount PacerMaxBurst() const override { return pacer_.maxBurstSize(); }

  Bandwidth BandwidthEstimate() const;
  ByteCount MinCongestionWindow() const { return 4 * maxDatagramSize_; }
  // With 1200-byte datagrams the window stays between 4800 and 12000000 bytes.
  ByteCount MaxCongestionWindow() const { return 10000 * maxDatagramSize_; }
  ByteCount GetTargetCongestionWindow(double gain) const;
  void EnterProbeBandwidthMode(Time now);

  bbrMode mode() const { return mode_; }
  bbrRecoveryState recoveryState() const { return recoveryState_; }
  int64_t roundTripCount() const { return roundTripCount_; }
  PacketNumber currentRoundTripEnd() const { return currentRoundTripEnd_; }
  int cycleCurrentOffset() const { return cycleCurrentOffset_; }
  double pacingGain() const { return pacingGain_; }
  Duration minRtt() const { return minRtt_; }
  ByteCount recoveryWindow() const { return recoveryWindow_; }
  ByteCount congestionWindow() const { return congestionWindow_; }
  bool isAtFullBandwidth() const { return isAtFullBandwidth_; }
  const RoundFilter& maxBandwidth() const { return maxBandwidth_; }
  const RoundFilter& maxAckHeight() const { return maxAckHeight_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  // Static with an untyped context, which lets the pacer call back through a plain function
  // pointer.
  static int64_t AdjustedRate(const void* self);
  ByteCount Window() const;
  // True if the previous minimum RTT had expired, even though it has been replaced by then.
  bool UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked);
  ByteCount UpdateAckAggregationBytes(Time now, ByteCount newlyAcked);
  void UpdateGainCyclePhase(Time now, ByteCount priorInFlight, bool hasLosses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired);
  void CalculateCongestionWindow(ByteCount ackedBytes);
  void CalculateRecoveryWindow(ByteCount ackedBytes, ByteCount lostBytes);
  bool InRecovery() const { return recoveryState_ != bbrRecoveryState::NOT_IN_RECOVERY; }

  bbrMode mode_ = bbrMode::STARTUP;
  const RttStats* rttStats_ = nullptr;
  // Last value passed in by a send or a send check. Acks and losses do not lower it, so it may be
  // above the real amount during an event.
  ByteCount bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = 0;
  PacketNumber currentRoundTripEnd_ = 0;
  RoundFilter maxBandwidth_{kBandwidthWindow};
  RoundFilter maxAckHeight_{kBandwidthWindow};
  Time aggregationEpochStartTime_ = 0;
  ByteCount aggregationEpochBytes_ = 0;
  // 0 until the first RTT sample, and not treated as expired while it is 0.
  Duration minRtt_ = 0;
  Time minRttTimestamp_ = 0;
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  double highGain_ = kHighGain, highCwndGain_ = kHighGain, drainGain_ = kDrainGain;
  // The pacer takes its rate from BandwidthEstimate; pacingGain_ acts through
  // UpdateGainCyclePhase, which tests it and sizes the probing target with it.
  // congestionWindowGain_ scales the target in CalculateCongestionWindow.
  double pacingGain_ = 1.0, congestionWindowGain_ = 1.0;
  double congestionWindowGainConst_ = kCongestionWindowGainConst;
  int64_t numStartupRtts_ = kNumStartupRtts;
  int cycleCurrentOffset_ = 0;
  Time lastCycleStart_ = 0;
  // Once set it is never cleared, so a sender that has left STARTUP does not return to it.
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  // Bandwidth that the next check must beat by 25%. Starting at 0, the first check always passes.
  Bandwidth bandwidthAtLastRound_ = 0;
  // Lives from a send out of idle to the end of the next event.
  bool exitingQuiescence_ = false;
  // 0 while PROBE_RTT still waits for the bytes in flight to drain; after that, the earliest time
  // it may end.
  Time exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bbrRecoveryState recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
  PacketNumber endRecoveryAt_ = 0;
  // Applies only during recovery, and 0 then means it has yet to be seeded.
  ByteCount recoveryWindow_;
  Pacer pacer_;
  ByteCount maxDatagramSize_;
};

std::unique_ptr<bbrSender> NewBBRSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                                        ByteCount initialMaxCongestionWindow);

}  // namespace krav::transport::quic::congestion::v1
